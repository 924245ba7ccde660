/*
 * Table tests for one round of the watch: which steps it takes, and how long its first wait lasts.
 * Each row turns a worktree record, the age of the last attempt and a 30 second interval into
 * inputs for plan_tick. The first test passes the plan to run_tick with a callback that answers
 * from prepared outcomes, then compares the steps that ran. The second runs nothing and reads the
 * wait at the front of the plan. Both count from a fixed instant and read no clock, so expected
 * times are exact.
 */
#include <gtest/gtest.h>

#include <string>

#include <kiv/sync/tick.hpp>
#include <kiv/text/timestamp.hpp>

namespace {

using namespace std::chrono_literals;
using kiv::StepOutcome;
using kiv::TickStep;
using kiv::TickStepKind;
using kiv::WaitReason;
using kiv::WorktreeState;
using std::chrono::sys_seconds;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
sys_seconds at(const char* text) { return *kiv::parse_rfc3339(text); }

constexpr StepOutcome went = StepOutcome::WentThrough;
// What this does to the rest of a round depends on the step. A commit that did not go through ends
// a round between ticks ("wait commit"), but a round whose tick is due still goes on to pull and
// push. After a wait or a pull it ends the round, as a stop does after any of the three.
constexpr StepOutcome did_not = StepOutcome::DidNot;
constexpr StepOutcome stopped = StepOutcome::Stopped;

// How each step of a round ends, as the command's runner would report it.
struct Outcomes {
    StepOutcome wait = went;
    // The default is a commit that found nothing to save, so a row with {} describes an idle
    // worktree.
    StepOutcome commit = did_not;
    StepOutcome pull = went;
    StepOutcome push = went;

    // Look has no outcome to set: it breaks out to the final return and counts as gone through.
    // With no default label, a compiler can warn when a new kind is missing here.
    StepOutcome of(TickStepKind kind) const {
        switch (kind) {
            case TickStepKind::Wait: return wait;
            case TickStepKind::Commit: return commit;
            case TickStepKind::Pull: return pull;
            case TickStepKind::Push: return push;
            case TickStepKind::Look: break;
        }
        return went;
    }
};

// The space goes in front of each step but the first, so the result has none at either end; no
// steps give an empty string.
std::string joined(const std::vector<TickStepKind>& steps) {
    std::string text;
    for (const TickStepKind s : steps) text += (text.empty() ? "" : " ") + std::string(kiv::to_text(s));
    return text;
}

// What a person sees of a round: which steps ran, given what the record
// says, the schedule and what each step found.
TEST(PlanTick, RunsTheStepsTheRecordTheScheduleAndEachStepAllow) {
    const sys_seconds now = at("2027-01-02T10:00:00Z");
    kiv::WorktreeRecord ok;
    kiv::WorktreeRecord retrying;
    retrying.state = WorktreeState::Retrying;
    retrying.consecutive_failures = 2;
    // Five minutes after now, so the retry is still not due in the row whose last attempt is 30
    // seconds old, although the interval has passed.
    retrying.next_retry_after_ts = "2027-01-02T10:05:00Z";
    kiv::WorktreeRecord failing;
    failing.state = WorktreeState::Failing;
    failing.consecutive_failures = 1;
    failing.next_retry_after_ts = "2027-01-03T09:00:00Z";
    kiv::WorktreeRecord waiting;
    waiting.state = WorktreeState::Waiting;
    waiting.waiting_tip = "0123456789abcdef0123456789abcdef01234567";
    waiting.waiting_for = "your rebase";
    kiv::WorktreeRecord push_stopped;
    push_stopped.push_stopped_ts = "2027-01-02T09:00:00Z";
    push_stopped.push_stopped_reason = "Permission denied";

    struct Case {
        // The records are held by reference, so they must be declared before the table and outlive
        // it.
        const char* name;
        const kiv::WorktreeRecord& record;
        /// This watch's last attempt, before now.
        std::chrono::seconds since_last;
        Outcomes outcomes;
        const char* ran;
        bool sync_now = false;
        std::optional<std::chrono::seconds> commit_due_in = std::nullopt;
    };
    const Case cases[] = {
        {"idle: the wait ends, and the commit finds nothing", ok, 10s, {}, "wait commit"},
        {"not opted in: the commit's look finds the switch off, and nothing follows", ok, 10s,
         {.commit = did_not}, "wait commit"},
        {"saved: a commit between ticks goes to origin at once", ok, 10s, {.commit = went},
         "wait commit look push"},
        {"arrived: the tick is due, and origin is asked whatever the commit made", ok, 30s, {},
         "look commit pull push"},
        {"both: a commit and an arrival at the tick", ok, 30s, {.commit = went}, "look commit pull push"},
        {"a pull that did not go through pushes nothing", ok, 30s, {.commit = went, .pull = did_not},
         "look commit pull"},
        {"a commit between ticks asks origin nothing before its push: the push round pulls if origin moved",
         ok, 10s, {.commit = went, .pull = did_not}, "wait commit look push"},
        {"sync now looks at once, whatever the schedule", retrying, 10s, {}, "look commit pull push", true},
        {"sync now ends a wait: its look is the next round", ok, 10s, {.wait = did_not}, "wait"},
        {"a stop ends the wait and the round", ok, 10s, {.wait = stopped}, "wait"},
        {"a stop during the commit asks origin nothing", ok, 30s, {.commit = stopped}, "look commit"},
        {"a stop during the pull pushes nothing", ok, 30s, {.pull = stopped}, "look commit pull"},
        {"retrying, the retry not due: a save is committed and waits for it", retrying, 30s,
         {.commit = went}, "wait commit"},
        {"failing: a save starts no pull", failing, 30s, {.commit = went}, "wait commit"},
        {"conflict waiting for the person: a save pulls nothing under them", waiting, 10s, {.commit = went},
         "wait commit"},
        {"the person's operation under way at the tick: the pull waits for them, nothing is pushed", waiting,
         30s, {.commit = went, .pull = did_not}, "look commit pull"},
        {"stopped push: pulls go on, and the push round says the stop", push_stopped, 30s, {},
         "look commit pull push"},
        {"stopped push: a save between ticks goes to the push round, which says the stop",
         push_stopped, 10s, {.commit = went}, "wait commit look push"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the 30 second interval, an attempt 10 seconds old leaves 20 seconds to wait, and
        // one 30 seconds old makes the tick due at once.
        kiv::TickInputs in{.watch = {.record = c.record, .last_attempt = now - c.since_last, .now = now}};
        in.watch.interval = 30s;
        in.watch.sync_now = c.sync_now;
        if (c.commit_due_in) in.commit_due = now + *c.commit_due_in;
        const std::vector<TickStep> plan = kiv::plan_tick(in);
        // The plan is complete before any step runs; the outcomes then decide which of its steps
        // are reached. The result includes the step that ended the round: a stop during the commit
        // gives "look commit".
        const auto ran = kiv::run_tick(plan, [&](const TickStep& step) { return c.outcomes.of(step.kind); });
        EXPECT_EQ(joined(ran), c.ran);
    }
}

// When the wait ends, and whether the person is told of it.
TEST(PlanTick, WaitsForTheNextPullOrASaveDueSooner) {
    const sys_seconds now = at("2027-01-02T10:00:00Z");
    kiv::WorktreeRecord ok;
    kiv::WorktreeRecord retrying;
    retrying.state = WorktreeState::Retrying;
    retrying.next_retry_after_ts = "2027-01-02T10:05:00Z";
    kiv::WorktreeRecord failing;
    failing.state = WorktreeState::Failing;
    failing.next_retry_after_ts = "2027-01-03T09:00:00Z";

    struct Case {
        const char* name;
        const kiv::WorktreeRecord& record;
        std::optional<std::chrono::seconds> commit_due_in;
        // The earlier of the next pull and the save: a save due in 5 seconds gives now + 5s, one
        // due in an hour leaves now + 20s.
        sys_seconds wake;
        // A save does not move this: in the failing row the wait ends after 5 seconds while the
        // next pull stays on the next day.
        sys_seconds next_pull;
        WaitReason reason;
        bool said;
    };
    const Case cases[] = {
        {"the interval, unsaid", ok, std::nullopt, now + 20s, now + 20s, WaitReason::Interval, false},
        {"a save left to settle wakes it sooner", ok, 5s, now + 5s, now + 20s, WaitReason::Interval, false},
        {"a save due after the tick does not delay it", ok, 1h, now + 20s, now + 20s, WaitReason::Interval,
         false},
        {"the retry schedule, said", retrying, std::nullopt, at("2027-01-02T10:05:00Z"),
         at("2027-01-02T10:05:00Z"), WaitReason::RetrySchedule, true},
        {"failing, said; a save still wakes it", failing, 5s, now + 5s, at("2027-01-03T09:00:00Z"),
         WaitReason::Failing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv::TickInputs in{.watch = {.record = c.record, .last_attempt = now - 10s, .now = now}};
        in.watch.interval = 30s;
        if (c.commit_due_in) in.commit_due = now + *c.commit_due_in;
        const std::vector<TickStep> plan = kiv::plan_tick(in);
        // Ends the test here on an empty plan, since front() on an empty vector is undefined.
        ASSERT_FALSE(plan.empty());
        const TickStep& wait = plan.front();
        EXPECT_EQ(wait.kind, TickStepKind::Wait);
        // Flooring drops any fraction of a second, so the wake time is checked to the whole
        // second. Comparing formatted text makes a mismatch readable.
        EXPECT_EQ(kiv::format_timestamp(std::chrono::floor<std::chrono::seconds>(wait.until)),
                  kiv::format_timestamp(c.wake));
        EXPECT_EQ(kiv::format_timestamp(wait.next_pull), kiv::format_timestamp(c.next_pull));
        EXPECT_EQ(wait.reason, c.reason);
        EXPECT_EQ(wait.said, c.said);
    }
}

}  // namespace
