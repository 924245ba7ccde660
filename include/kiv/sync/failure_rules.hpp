// How a front end takes a pull that failed: bad input, the person's turn,
// another git holding a ref for a moment, or a failure; what an event of it
// is called; and what a watch does with it (look again once a save settles
// or in a few seconds, say once and wait, or report it every time) and
// whether a person's --exec command hears of it. Pure functions of the
// failure; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <kiv/sync/pull_types.hpp>

namespace kiv {

/// Refusals of what the caller asked for (no worktree, a bad branch name, a
/// detached HEAD, no origin, no such entry): nothing was changed.
[[nodiscard]] bool is_bad_input(PullError::Kind kind) noexcept;

/// The person's turn: a conflict, their own operation under way, a stopped
/// rebase, their edits settling, or commits of theirs that conflict.
[[nodiscard]] bool waits_for_person(PullError::Kind kind) noexcept;

/// The outcome an event of the failure carries: "conflict", "waiting" or
/// "failed".
[[nodiscard]] std::string_view failure_outcome(PullError::Kind kind) noexcept;

/// Another git held a ref that the pull had to update, at that moment (the
/// person's own fetch): no failure, and tried again within seconds.
[[nodiscard]] bool is_lock_collision(const PullError& error) noexcept;

/// How long a pull waits before it tries again after a lock collision.
inline constexpr std::chrono::seconds lock_retry_wait{2};

/// How many collisions in a row are tried again that soon: a git holds a
/// ref's lock for moments, so a lock that stands for longer (a minute)
/// was left by a git that crashed, and waits for the person.
inline constexpr std::uint32_t lock_retries_soon = 30;

/// Whether a watch looks again after lock_retry_wait, saying nothing, after
/// the `collisions`-th lock collision in a row (counting this one); once
/// the lock has stood through lock_retries_soon looks, it says once that
/// the lock stands, and keeps to its interval.
[[nodiscard]] bool looks_again_soon(std::uint32_t collisions) noexcept;

/// Whether a person's --exec command hears of an event: not of a look that
/// found nothing, nor of a wait, which a watch says once and a command would
/// hear at every tick.
[[nodiscard]] bool exec_hears_of(std::string_view outcome) noexcept;

/// What a watch does with a pull that failed.
enum class WatchResponse {
    /// A file the person changed also arrived and is being saved: say so
    /// once, and look again once it has settled.
    WaitForSaves,
    /// The branch checked out is the person's own, and origin has none of
    /// that name: nothing to pull until they switch back; said once, and no
    /// failure.
    NothingToPull,
    /// The person's turn: said once, with what they can do, for as long as
    /// it stays the same.
    WaitForPerson,
    /// Another git held a ref for a moment: nothing said, nothing counted,
    /// and the pull tried again after lock_retry_wait.
    RetrySoon,
    /// A failure: reported each time it happens.
    Report,
    /// On a shared branch, changes of the person's that also arrived are
    /// kiv's to commit at its next look, and the pull after that settles
    /// them with origin's in the file: nothing is said, nothing waits for
    /// the person. What could stop that commit is said by the sharing.
    LeftToCommit,
};

struct WatchFailureDecision {
    WatchResponse response = WatchResponse::Report;
    /// The wait's hints end with "kiv pulls again when origin moves on":
    /// not for edits settling, which the watch takes up by itself.
    bool says_pull_again = false;
    /// The failure is an event for --json and --exec (a wait for the
    /// person, each time it is said).
    bool is_event = false;
    bool operator==(const WatchFailureDecision&) const = default;
};

/// The watch's decision on a failed pull; `branch_named`: the person named
/// the branch to pull (--branch), so origin lacking it is a failure;
/// `kiv_commits`: kiv's own next commit takes the changes that collide.
[[nodiscard]] WatchFailureDecision decide_watch_failure(const PullError& error, bool branch_named,
                                                        bool kiv_commits = false) noexcept;

}  // namespace kiv
