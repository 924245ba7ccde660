// What the test helpers need from the operating system: a uniquely named
// temporary directory, the process environment in its native text, and a
// program put where a PATH lookup of "git" finds it. One source file per
// platform (test_platform_posix.cpp, test_platform_win32.cpp), chosen by CMake.
// Test-only. Not thread-safe: the environment is the whole process's.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::test {

/// Text as the system holds it in paths and the environment: bytes on POSIX,
/// UTF-16 on Windows (where it may hold unpaired surrogates).
using NativeText = std::filesystem::path::string_type;

/// UTF-8 text in the native form: unchanged on POSIX; on Windows each
/// ill-formed sequence becomes U+FFFD.
[[nodiscard]] NativeText native_text(std::string_view utf8);

/// A new, empty directory in `base` whose name starts with `prefix` and is
/// unique among the directories there, also across processes.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> make_temp_dir(
    const std::filesystem::path& base, std::string_view prefix);

/// The variable's value as it stands, or nothing when unset.
[[nodiscard]] std::optional<NativeText> get_env(std::string_view name);
/// Sets the variable for this process, the library's reads and the programs
/// it starts.
[[nodiscard]] std::error_code set_env(std::string_view name, const NativeText& value);
/// Removes the variable; removing one that is unset succeeds.
[[nodiscard]] std::error_code unset_env(std::string_view name);

/// The file name under which a PATH lookup of git finds a program.
[[nodiscard]] std::filesystem::path git_file_name();
/// Puts `program` into `dir` as git_file_name(): a link on POSIX, a copy on
/// Windows (where a link would need a privilege). Throws filesystem_error.
void place_as_git(const std::filesystem::path& program, const std::filesystem::path& dir);
/// The full path of the first git on the current PATH; empty when none.
/// Read it before a test changes PATH.
[[nodiscard]] std::filesystem::path real_git();

}  // namespace kiv::test
