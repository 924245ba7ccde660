// The settings store's operating-system side: the default home directory,
// and reading and atomically replacing one file (the environment's reads are
// declared in store_internal.hpp, for the library's other users). One
// implementation per platform (settings_file_posix.cpp), chosen by CMake.
// Private to the store; every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::detail {

struct SettingsFile {
    std::string text;               ///< empty when oversized
    std::uint32_t permissions = 0;  ///< the platform's permission bits, for the replacement
    bool oversized = false;         ///< larger than the cap, and left unread
};

/// The file at `path` (links followed), opened without blocking so that a
/// FIFO or a device cannot hang the caller. errc::is_a_directory for a
/// folder, errc::invalid_argument for anything else that is not a regular
/// file, the OS error when it cannot be opened or read (no_such_file_or_directory
/// when missing); a regular file larger than `max_size` is reported oversized
/// after reading at most `max_size` + 1 bytes.
[[nodiscard]] std::expected<SettingsFile, std::error_code> read_settings_file(
    const std::filesystem::path& path, std::size_t max_size);

/// Writes `bytes` to a new file beside `target` with the given permission
/// bits, makes it durable and renames it over `target`: a reader or a crash
/// sees the old file or the new one, never a torn one.
[[nodiscard]] std::expected<void, std::error_code> replace_file(
    const std::filesystem::path& target, std::string_view bytes, std::uint32_t permissions);

/// Creates `dir` and whichever of its parents are missing, each one the
/// owner's alone (POSIX: 0700, whatever the umask); folders already there are
/// left as they are.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& dir);

/// The permission bits a settings file gets when there is none to copy them from.
[[nodiscard]] std::uint32_t default_settings_permissions() noexcept;

}  // namespace kiv::detail
