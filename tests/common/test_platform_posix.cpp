/*
 * Maps the test helpers onto POSIX calls, turning a failed call into an error_code taken from
 * errno. Names are copied into strings first because a string_view need not end in NUL.
 */
#include "common/test_platform.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kiv::test {
namespace fs = std::filesystem;

namespace {

// Call directly after the failure, before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

NativeText native_text(std::string_view utf8) { return NativeText(utf8); }

std::expected<fs::path, std::error_code> make_temp_dir(const fs::path& base,
                                                       std::string_view prefix) {
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so tmpl must be writable and holds the final
    // name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(last_error());
    return fs::path(tmpl);
}

std::optional<NativeText> get_env(std::string_view name) {
    if (const char* v = std::getenv(std::string(name).c_str())) return v;
    return std::nullopt;
}

std::error_code set_env(std::string_view name, const NativeText& value) {
    if (::setenv(std::string(name).c_str(), value.c_str(), 1) != 0) return last_error();
    return {};
}

std::error_code unset_env(std::string_view name) {
    if (::unsetenv(std::string(name).c_str()) != 0) return last_error();
    return {};
}

fs::path git_file_name() { return "git"; }

void place_as_git(const fs::path& program, const fs::path& dir) {
    fs::create_symlink(program, dir / git_file_name());
}

fs::path real_git() {
    const std::string dirs = get_env("PATH").value_or("");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // For "/a:/b", end is 2, then 5, giving /a/git and /b/git. An empty entry gives plain
        // "git", looked up in the current directory.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / git_file_name();
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace kiv::test
