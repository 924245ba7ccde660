// Private platform interface of FileLock: open a lock file, try its lock
// without waiting, close it. One implementation file per platform; the
// bounded wait around them is shared (file_lock.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace kiv::detail {

/// Opens `path` for the lock, created (owner only) when missing, never
/// inherited by a child process and never blocking on what it finds there.
[[nodiscard]] std::expected<int, std::error_code> open_lock_file(
    const std::filesystem::path& path);

/// Takes the exclusive lock if it is free: true when taken, false when
/// another holder has it.
[[nodiscard]] std::expected<bool, std::error_code> try_lock_file(int fd);

/// Closes the descriptor, which releases its lock.
void close_lock_file(int fd) noexcept;

}  // namespace kiv::detail
