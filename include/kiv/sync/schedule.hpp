// What a watching front end does next with a worktree, and when: pull, let
// the interval or the retry schedule pass, wait for edits to settle, or wait
// for the person; as pure functions of the stored record, what the checks
// found and the clock. Also short texts for spans of time ("3 min"). Pure
// functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <kiv/settings_store/settings_store.hpp>

namespace kiv {

/// Why the next pull waits until the time it does.
enum class WaitReason {
    /// The watch interval (or nothing: the first pull is due at once).
    Interval,
    /// The retry schedule after failures: the stored next_retry_after_ts.
    RetrySchedule,
    /// The "failing" state: one day between attempts.
    Failing,
};

struct NextPull {
    std::chrono::sys_seconds at;
    WaitReason reason = WaitReason::Interval;
    bool operator==(const NextPull&) const = default;
};

/// How long a watcher waits between attempts in the "failing" state.
inline constexpr std::chrono::hours failing_wait{24};

/// The earliest time of the next pull: `interval` after `last_attempt` (at
/// once when there was none), never before the record's next_retry_after_ts,
/// and in the "failing" state never sooner than failing_wait after the last
/// attempt or the last failure. A stored time further ahead than any the
/// retry schedule sets (one day from `now`) is taken as one day from now, so
/// a wrong clock or a hand-edited file cannot stop the watch for good.
[[nodiscard]] NextPull next_pull_time(const SyncSettings& record,
                                      std::optional<std::chrono::sys_seconds> last_attempt,
                                      std::chrono::sys_seconds now, std::chrono::seconds interval);

/// next_pull_time for one worktree's own record: `interval` after the last
/// attempt, never before its next_retry_after_ts (taken as at most a day
/// ahead), at once when neither holds it back.
[[nodiscard]] NextPull next_pull_time(const WorktreeRecord& record,
                                      std::optional<std::chrono::sys_seconds> last_attempt,
                                      std::chrono::sys_seconds now, std::chrono::seconds interval);

/// Failures a watch meets before any pull of the worktree can start (its
/// folder was deleted, origin removed): no pull records them, so the watch
/// keeps count itself.
struct StartFailures {
    std::uint32_t count = 0;
    /// When the last of them happened.
    std::chrono::sys_seconds last{};
    bool operator==(const StartFailures&) const = default;
};

/// The record as a watch schedules from it: with failures before any pull
/// could start, it is retrying on the retry schedule from the last of them,
/// as after a pull's own failures (never sooner than the record says).
[[nodiscard]] WorktreeRecord with_start_failures(WorktreeRecord record, const StartFailures& failures);

/// What a watch does next with a worktree.
enum class WatchAction {
    /// Ask origin whether anything arrived (the tick is due).
    Look,
    /// Nothing to do before `until`: the interval, the retry schedule or the
    /// failing state (`reason` says which).
    Wait,
    /// Pull now.
    Pull,
    /// Something arrived, but a changed or untracked file was saved within
    /// the quiet period: try again at `until`.
    WaitForEdits,
    /// A rebase stopped, or the person's own operation, and origin has not
    /// moved: look again at `until`.
    WaitForPerson,
};

/// What the watch knows this tick.
struct WatchInputs {
    /// The worktree's own record, and when this watch last attempted a pull.
    WorktreeRecord record;
    std::optional<std::chrono::sys_seconds> last_attempt = std::nullopt;
    std::chrono::sys_seconds now;
    std::chrono::seconds interval{300};
    /// How long no changed file may have been saved before a pull.
    std::chrono::seconds settle{10};
    /// The person asked for a pull now (a "sync now" signal).
    bool sync_now = false;
    /// What this tick's checks found, once they ran: whether anything
    /// arrived, the newest modification of a changed or untracked file, and
    /// whether the person has to act first.
    std::optional<bool> arrived = std::nullopt;
    /// At the file system's full precision: a save 0.9 s into a second is
    /// not taken for one at its start.
    std::optional<std::chrono::system_clock::time_point> newest_edit = std::nullopt;
    bool person_must_act = false;
};

struct WatchDecision {
    WatchAction action = WatchAction::Look;
    std::chrono::sys_seconds until{};
    WaitReason reason = WaitReason::Interval;
    bool operator==(const WatchDecision&) const = default;
};

/// The decision: look when the tick is due (at once on "sync now"); after
/// looking, wait for the person, skip when nothing arrived, wait for edits
/// to settle, or pull.
[[nodiscard]] WatchDecision decide_watch(const WatchInputs& in);

/// A span for a person, rounded down to its largest unit: "45 s", "3 min",
/// "2 h", "3 days". Negative spans are shown by their size.
[[nodiscard]] std::string span_text(std::chrono::seconds span);

}  // namespace kiv
