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
#include <kiv/sync/pull_types.hpp>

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

/// What may end a watch's wait early.
enum class Nudge {
    /// A save in the worktree (a shared branch commits it).
    Saved,
    /// A pull of the person's own succeeded: the record's last success moved.
    PersonPulled,
    /// The machine woke from sleep, or its network changed.
    Awake,
};

enum class NudgeResponse {
    /// The wait goes on: the interval, the retry schedule or the failing state.
    KeepSchedule,
    LookNow,
    /// Look once a random wait of at most awake_jitter_most has passed, so
    /// that many machines waking at once do not all ask in the same second.
    LookAfterJitter,
};

inline constexpr std::chrono::seconds awake_jitter_most{5};

/// Whether a pull failed on its way to origin: while asking origin or
/// fetching, git gave no answer in time, or its words say the host could
/// not be found or reached (a name that does not resolve, a connection
/// refused, reset or timed out, no route). Not a refusal of credentials,
/// origin saying the repository does not exist, nor a ref another git holds:
/// waking or a network's return cures none of those.
[[nodiscard]] bool is_origin_unreachable(const PullError& error) noexcept;

/// How a watch takes a nudge, given how its worktree stands (with the
/// failures no pull recorded) and whether its last failure was about
/// reaching origin. Waking or a network change looks at once, unless the
/// worktree fails for a cause they cannot have cured (origin says the
/// repository does not exist, a failure of the worktree itself); a save or
/// the person's own pull retries at once a worktree that could not reach
/// origin, instead of waiting out the back-off. A well worktree's save is
/// the tick's plan's to take.
[[nodiscard]] NudgeResponse respond_to_nudge(Nudge nudge, WorktreeState state, bool origin_unreachable) noexcept;

/// A span for a person, rounded down to its largest unit: "45 s", "3 min",
/// "2 h", "3 days". Negative spans are shown by their size.
[[nodiscard]] std::string span_text(std::chrono::seconds span);

}  // namespace kiv
