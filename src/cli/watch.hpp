// The parts of `kiv watch` that a watch of several worktrees is made of:
// the checks before a worktree is watched, its watch lock, and the watch of
// one worktree until it is stopped, on the calling thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <kiv/sync/awake_watch.hpp>
#include <kiv/sync/watch_lock.hpp>

#include "cli/commands.hpp"
#include "cli/signals.hpp"

namespace kiv::cli {

/// The top of the worktree args.pull.dir is in, or why it cannot be watched
/// at all.
[[nodiscard]] std::expected<std::filesystem::path, PullError> watchable(const WatchArgs& args);
/// Says why; the exit status.
[[nodiscard]] int refused(const WatchArgs& args, const PullError& error);
/// The worktree's watch lock; when another watch holds it, that is said and
/// exit_usage returned.
[[nodiscard]] std::expected<WatchLock, int> locked(const std::filesystem::path& top);
/// "<opening>kiv watch already runs on '<top>' (process N)", no newline.
void say_watch_runs(const std::filesystem::path& top, const WatchHeld& held, std::string_view opening);
/// Keeps the worktree at `top` in step until `requests` says stop.
void watch_worktree(const WatchArgs& args, const std::filesystem::path& top, Requests& requests);

/// Tells every watch of the process when the machine woke or its network
/// changed, for as long as it lives; nothing where the platform cannot tell.
/// (cli/awake_news.cpp, or the tests' file in its place, as awake_jitter.)
[[nodiscard]] std::unique_ptr<AwakeWatch> listen_for_wakes(RequestHub& hub);
/// How long a watch waits on such news before it looks; thread-safe.
[[nodiscard]] std::chrono::milliseconds awake_jitter();
/// A random wait of at most awake_jitter_most (what awake_jitter is in the
/// command that is installed).
[[nodiscard]] std::chrono::milliseconds random_awake_jitter();

/// kiv watch DIR DIR...: every one checked and locked before any is watched.
[[nodiscard]] int watch_named(const WatchArgs& args);
/// kiv watch --all: every worktree added, as the list changes.
[[nodiscard]] int watch_added(const WatchArgs& args);

}  // namespace kiv::cli
