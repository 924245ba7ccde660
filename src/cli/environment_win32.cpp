// The environment on Windows, read and written wide, as the library reads it:
// a narrow getenv would see KIV_HOME in the C runtime's code page.
#include <windows.h>

#include <filesystem>

#include "cli/environment.hpp"

namespace kiv::cli {
namespace {

std::optional<std::wstring> variable(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
    if (n >= size) return std::nullopt;
    value.resize(n);
    return value;
}

bool set_and_not_empty(const wchar_t* name) {
    const auto value = variable(name);
    return value && !value->empty();
}

}  // namespace

std::optional<std::string> settle_environment() {
    namespace fs = std::filesystem;
    if (const auto home = variable(L"KIV_HOME"); home && !home->empty()) {
        // "\kiv" and "D:kiv" are not absolute either: each depends on a
        // current folder or drive.
        if (fs::path(*home).is_absolute()) return std::nullopt;
        std::error_code ec;
        const fs::path absolute = fs::absolute(fs::path(*home), ec);
        if (ec) return "KIV_HOME is relative, and the current folder cannot be read: " + ec.message();
        ::SetEnvironmentVariableW(L"KIV_HOME", absolute.c_str());
        return std::nullopt;
    }
    if (set_and_not_empty(L"LOCALAPPDATA") || variable(L"USERPROFILE")) return std::nullopt;
    return "LOCALAPPDATA is not set, so kiv cannot tell where its settings live: set LOCALAPPDATA, or"
           " KIV_HOME to a folder for them";
}

}  // namespace kiv::cli
