/*
 * Takes the pull lock, either at a given file or at the one found for a worktree's top, which goes
 * through the same function.
 */
#include "sync/engine/pull_lock.hpp"

#include <system_error>

#include "sync/engine/session.hpp"
#include "sync/engine/step_support.hpp"

namespace kiv::detail {

std::expected<std::optional<FileLock>, PullLockBusy> take_pull_lock_file(
    const std::optional<std::filesystem::path>& file, std::chrono::milliseconds wait) {
    if (!file) return std::nullopt;
    auto held = FileLock::acquire(*file, wait);
    if (held) return std::optional<FileLock>(std::move(*held));
    // Only a timeout becomes an error. A caller that gets a value must still look inside the
    // optional to learn whether it holds the lock.
    if (held.error() == std::errc::timed_out) return std::unexpected(PullLockBusy{});
    return std::nullopt;
}

std::expected<std::optional<FileLock>, PullLockBusy> take_pull_lock(const std::filesystem::path& top,
                                                                    std::chrono::milliseconds wait) {
    return take_pull_lock_file(Session::own_file_of(top, pull_lock_name), wait);
}

}  // namespace kiv::detail
