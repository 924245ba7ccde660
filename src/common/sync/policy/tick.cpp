#include <kiv/sync/tick.hpp>

#include <algorithm>

namespace kiv {

std::string_view to_text(TickStepKind kind) noexcept {
    switch (kind) {
        case TickStepKind::Wait: return "wait";
        case TickStepKind::Commit: return "commit";
        case TickStepKind::Look: return "look";
        case TickStepKind::Pull: return "pull";
        case TickStepKind::Push: return "push";
    }
    return "?";
}

std::chrono::minutes full_look_interval(bool notifications_whole) noexcept {
    // A full look costs a git status, about a third of a second of CPU at
    // 50,000 files: every six hours is a hundredth of an idle hour's cost.
    return notifications_whole ? std::chrono::hours(6) : std::chrono::minutes(10);
}

std::vector<TickStep> plan_tick(const TickInputs& in) {
    const WatchDecision d = decide_watch(in.watch);
    // decide_watch is asked before anything is looked at, so it says Look
    // or Wait.
    if (d.action != WatchAction::Wait)
        return {{.kind = TickStepKind::Look},
                {.kind = TickStepKind::Commit, .gates_rest = false},
                {.kind = TickStepKind::Pull},
                {.kind = TickStepKind::Push}};
    std::chrono::system_clock::time_point until = d.until;
    if (in.commit_due) until = std::min(until, *in.commit_due);
    std::vector<TickStep> plan{
        {.kind = TickStepKind::Wait,
         .until = until,
         .next_pull = d.until,
         .reason = d.reason,
         .said = d.reason != WaitReason::Interval},
        {.kind = TickStepKind::Commit},
    };
    // Between ticks, a fresh commit goes to origin at once only while the
    // worktree's pulls go well: a pull now would undo the retry schedule,
    // and a worktree that waits for the person must not be pulled under
    // them. The regular tick pushes it otherwise. It goes straight to the
    // push: origin refuses one that is not a fast-forward, and only then
    // does the push round pull, so a save costs no look at origin first.
    if (in.watch.record.state == WorktreeState::Ok) {
        plan.push_back({.kind = TickStepKind::Look});
        plan.push_back({.kind = TickStepKind::Push});
    }
    return plan;
}

std::vector<TickStepKind> run_tick(std::span<const TickStep> plan,
                                   const std::function<StepOutcome(const TickStep&)>& run) {
    std::vector<TickStepKind> ran;
    for (const TickStep& step : plan) {
        ran.push_back(step.kind);
        const StepOutcome outcome = run(step);
        if (outcome == StepOutcome::Stopped) break;
        if (outcome == StepOutcome::DidNot && step.gates_rest) break;
    }
    return ran;
}

}  // namespace kiv
