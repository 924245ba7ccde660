// The worktree's pull lock, which every kiv that moves the worktree's branch,
// index or files takes first: a pull, a commit of saves, an undo, a restore.
// One descriptor's flock, so a killed kiv never leaves it held. Free
// functions; each lock belongs to the thread that took it. Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "file_lock/file_lock.hpp"

namespace kiv::detail {

/// Another kiv held the lock for the whole wait.
struct PullLockBusy {};

/// Takes the lock at `file`, waiting at most `wait` for its holder. No lock
/// at all, and no failure, when there is no file to lock or it cannot be
/// opened or made (a read-only git directory): the caller goes on unlocked
/// rather than not at all, and git says what else is wrong.
[[nodiscard]] std::expected<std::optional<FileLock>, PullLockBusy> take_pull_lock_file(
    const std::optional<std::filesystem::path>& file, std::chrono::milliseconds wait);

/// The same for the lock of the worktree whose top is `top`, in its git
/// directory.
[[nodiscard]] std::expected<std::optional<FileLock>, PullLockBusy> take_pull_lock(
    const std::filesystem::path& top, std::chrono::milliseconds wait);

}  // namespace kiv::detail
