// kiv's own files in a git directory ("kiv-pull-running", the limits, the
// marks, the scratch files of a merge): anyone who can write the git
// directory may have put a link, a FIFO, a folder or a device under one of
// their names. They are read without following a link and without blocking,
// and only as regular files; they are written anew, mode 0600 whatever the
// umask, under a fresh name and renamed over the old one, so what was planted
// there is replaced, never written through or waited on. One implementation
// per platform (own_file_posix.cpp, own_file_win32.cpp). Free functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::detail {

/// The largest of kiv's own files that read_own_file reads by default: each
/// holds a few ids and a message.
inline constexpr std::size_t own_file_max_size = std::size_t{1} << 20;

/// The file's bytes, or nothing when it is missing, is no regular file (a
/// link, FIFO, folder or device: never followed, never waited on), is larger
/// than `max_size`, or cannot be read.
[[nodiscard]] std::optional<std::string> read_own_file(const std::filesystem::path& path,
                                                       std::size_t max_size = own_file_max_size);

/// Replaces `path` with a new file holding `bytes`, mode 0600 (Windows: no
/// reparse point): created beside it under a fresh name, never through a
/// link, and renamed over it. A link, FIFO or device at `path` is replaced,
/// not followed; a folder there makes it fail, left as it is.
[[nodiscard]] std::expected<void, std::error_code> write_own_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

/// As write_own_file, with the content of `source`, a regular file (git's
/// index, say), read without blocking.
[[nodiscard]] std::expected<void, std::error_code> copy_to_own_file(
    const std::filesystem::path& source, const std::filesystem::path& path);

/// Readies `path` for a program that opens it itself (git with GIT_INDEX_FILE
/// or --export-marks=): whatever is there that is no regular file (a link, a
/// FIFO, a device, an empty folder) is removed, in kiv's own name. True when
/// nothing or a regular file is there now; false for a folder that holds
/// something, which is left alone, or when the entry cannot be removed.
[[nodiscard]] bool clear_own_file(const std::filesystem::path& path);

}  // namespace kiv::detail
