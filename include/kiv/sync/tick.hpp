// One round of a watch, as a plan: the wait for the tick (or a save), the
// commit of what settled on a shared branch, the pull and the push, in that
// order, with what gates each step (the record's state, the schedule, a
// save left to settle). plan_tick is a pure function of what the watch
// knows and the clock; run_tick carries a plan out through a caller's step
// runner, which runs git, reads the clock and sleeps. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <kiv/sync/schedule.hpp>

namespace kiv {

enum class TickStepKind {
    /// Sleep until `until`, a save the platform tells of, or a request of
    /// the person's. It goes through unless a "sync now" ended it: that one
    /// is a tick of its own, planned next.
    Wait,
    /// Commit what has settled, when the branch checked out is shared (the
    /// switch, and whether any file changed, are the commit's own look). It
    /// goes through when it made a commit.
    Commit,
    /// An attempt starts: the interval counts from now, and a "sync now" is
    /// taken. Always goes through.
    Look,
    /// Ask origin and pull what arrived, once edits have settled. Goes
    /// through when the pull did, or when nothing arrived.
    Pull,
    /// Push a shared branch once it is level with origin; when origin moved
    /// while it pushed, the push round pulls once more, as Pull does, and
    /// pushes again.
    Push,
};

[[nodiscard]] std::string_view to_text(TickStepKind kind) noexcept;

struct TickStep {
    TickStepKind kind = TickStepKind::Look;
    /// The steps after this one run only when it went through. A commit in
    /// a regular tick does not gate the pull: origin is asked either way.
    bool gates_rest = true;
    /// For Wait: when to wake; no later than the next pull, and sooner
    /// when a save left to settle is due for another look.
    std::chrono::system_clock::time_point until{};
    /// For Wait: when the next pull is due, and why then.
    std::chrono::sys_seconds next_pull{};
    WaitReason reason = WaitReason::Interval;
    /// For Wait: the person is told of it (the retry schedule or the
    /// failing state); a wait for the interval is the watch's normal pace.
    bool said = false;
    bool operator==(const TickStep&) const = default;
};

/// What the watch knows when a round starts.
struct TickInputs {
    /// The worktree's record, this watch's last attempt, the clock, the
    /// interval and a "sync now" waiting, as decide_watch takes them.
    WatchInputs watch;
    /// A save on a shared branch was left to settle: its next look is due
    /// then.
    std::optional<std::chrono::system_clock::time_point> commit_due = std::nullopt;
};

/// How often a shared branch's files are looked at in full although the
/// platform told of no change: often where its word may miss one (a
/// network share, a folder it could not watch), rarely where it is whole
/// (ChangeWatch::whole), as a net for what no one foresaw.
[[nodiscard]] std::chrono::minutes full_look_interval(bool notifications_whole) noexcept;

/// The round's steps, in order. When the tick is due (or "sync now"): look,
/// commit, pull, push. Otherwise: wait; then commit what settled, and only
/// when it made a commit and the record says the worktree is well, push it
/// at once (the push round pulls when origin moved). A worktree that is retrying, failing or waiting for the
/// person keeps its schedule: a save is committed, and waits for the tick.
[[nodiscard]] std::vector<TickStep> plan_tick(const TickInputs& in);

/// How a step ended.
enum class StepOutcome {
    WentThrough,
    /// It did not: the steps it gates are left out.
    DidNot,
    /// The person asked the watch to stop: the round ends here.
    Stopped,
};

/// Runs the plan's steps in order through `run`, until one stopped or did
/// not go through and gates the rest; returns the steps it ran.
std::vector<TickStepKind> run_tick(std::span<const TickStep> plan,
                                   const std::function<StepOutcome(const TickStep&)>& run);

}  // namespace kiv
