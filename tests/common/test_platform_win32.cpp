#include "common/test_platform.hpp"

#include <windows.h>

#include <atomic>

#include "win32/win32.hpp"

namespace kiv::test {
namespace fs = std::filesystem;

NativeText native_text(std::string_view utf8) { return detail::to_wide(utf8); }

std::expected<fs::path, std::error_code> make_temp_dir(const fs::path& base,
                                                       std::string_view prefix) {
    // The process id keeps names apart across processes, the serial within
    // one; a folder left by an earlier process of the same id is stepped over.
    static std::atomic<unsigned> serial{0};
    const std::string stem = std::string(prefix) + std::to_string(::GetCurrentProcessId()) + "-";
    for (;;) {
        const fs::path candidate = base / (stem + std::to_string(serial.fetch_add(1)));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return candidate;
        if (ec) return std::unexpected(ec);
    }
}

std::optional<NativeText> get_env(std::string_view name) {
    const std::wstring wide_name = detail::to_wide(name);
    // The size asked for counts the terminating NUL, so a set variable, even
    // an empty one, never answers 0.
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    return value;
}

std::error_code set_env(std::string_view name, const NativeText& value) {
    if (!::SetEnvironmentVariableW(detail::to_wide(name).c_str(), value.c_str()))
        return detail::last_win32_error();
    return {};
}

std::error_code unset_env(std::string_view name) {
    if (!::SetEnvironmentVariableW(detail::to_wide(name).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        return detail::last_win32_error();
    return {};
}

fs::path git_file_name() { return "git.exe"; }

void place_as_git(const fs::path& program, const fs::path& dir) {
    fs::copy_file(program, dir / git_file_name());
}

fs::path real_git() {
    const std::wstring dirs = get_env("PATH").value_or(L"");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(L';', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / git_file_name();
        std::error_code ec;
        if (end > start && fs::is_regular_file(candidate, ec)) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace kiv::test
