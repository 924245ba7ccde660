#include <gtest/gtest.h>

#include <kiv/sync/schedule.hpp>
#include <kiv/text/timestamp.hpp>

namespace {

using namespace std::chrono_literals;
using kiv::NextPull;
using kiv::SyncSettings;
using kiv::SyncState;
using kiv::WaitReason;
using std::chrono::sys_seconds;

// For literals only: the parsed value is taken without a check, so the text must be a valid time.
sys_seconds at(const char* text) { return *kiv::parse_rfc3339(text); }

TEST(NextPullTime, FollowsTheIntervalTheRetryScheduleAndTheFailingState) {
    const sys_seconds now = at("2026-12-17T10:00:00Z");
    SyncSettings clean;
    SyncSettings retrying;
    retrying.consecutive_failures = 2;
    retrying.last_failure_ts = "2026-12-17T09:59:00Z";
    retrying.next_retry_after_ts = "2026-12-17T10:04:00Z";
    SyncSettings failing = retrying;
    failing.state = SyncState::Failing;
    failing.last_failure_ts = "2026-12-17T09:00:00Z";
    // With no retry time stored, the wait has to come from the last failure: 09:00 plus a day is
    // 09:00 on the 18th.
    failing.next_retry_after_ts.reset();
    SyncSettings far = retrying;
    far.next_retry_after_ts = "9999-01-01T00:00:00Z";
    SyncSettings garbled = retrying;
    garbled.next_retry_after_ts = "soon";

    struct Case {
        const char* name;
        const SyncSettings& record;
        std::optional<sys_seconds> last;
        std::chrono::seconds interval;
        NextPull expected;
    };
    // The later of interval and retry time wins: 09:59:00 plus 30 s is before 10:04, so the retry
    // time holds, while 10:00 plus 1 h is after it. A pull that is overdue keeps its past time,
    // now - 55min, and is not moved up to now.
    const Case cases[] = {
        {"first pull is due at once", clean, std::nullopt, 300s, {now, WaitReason::Interval}},
        {"then every interval", clean, now - 60s, 300s, {now + 240s, WaitReason::Interval}},
        {"an overdue pull is due now or earlier", clean, now - 1h, 300s, {now - 55min, WaitReason::Interval}},
        {"the retry time holds back a short interval", retrying, now - 60s, 30s,
         {at("2026-12-17T10:04:00Z"), WaitReason::RetrySchedule}},
        {"also for the first pull", retrying, std::nullopt, 30s,
         {at("2026-12-17T10:04:00Z"), WaitReason::RetrySchedule}},
        {"a longer interval wins over the retry time", retrying, now, 1h, {now + 1h, WaitReason::Interval}},
        {"failing waits a day after the last failure", failing, std::nullopt, 300s,
         {at("2026-12-18T09:00:00Z"), WaitReason::Failing}},
        {"or a day after this watch's last attempt", failing, now, 300s, {now + 24h, WaitReason::Failing}},
        {"a time past any schedule counts as a day", far, now, 30s, {now + 24h, WaitReason::RetrySchedule}},
        {"a stored text that is no time is ignored", garbled, now, 30s, {now + 30s, WaitReason::Interval}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NextPull got = kiv::next_pull_time(c.record, c.last, now, c.interval);
        EXPECT_EQ(kiv::format_timestamp(got.at), kiv::format_timestamp(c.expected.at));
        EXPECT_EQ(got.reason, c.expected.reason);
    }
}

TEST(DecideWatch, LooksPullsSkipsSettlesWaitsAndBacksOff) {
    using kiv::WatchAction;
    const sys_seconds now = at("2026-12-17T10:00:00Z");
    kiv::WorktreeRecord ok;
    kiv::WorktreeRecord retrying;
    retrying.state = kiv::WorktreeState::Retrying;
    retrying.consecutive_failures = 2;
    retrying.next_retry_after_ts = "2026-12-17T10:05:00Z";
    kiv::WorktreeRecord failing;
    failing.state = kiv::WorktreeState::Failing;
    failing.next_retry_after_ts = "2026-12-18T09:00:00Z";

    const auto inputs = [&](const kiv::WorktreeRecord& r, std::optional<sys_seconds> last) {
        kiv::WatchInputs in{.record = r, .last_attempt = last, .now = now};
        in.interval = 30s;
        in.settle = 10s;
        return in;
    };
    struct Case {
        const char* name;
        kiv::WatchInputs in;
        kiv::WatchDecision expected;
    };
    auto sync_now = inputs(retrying, now - 10s);
    sync_now.sync_now = true;
    auto nothing = inputs(ok, now);
    // In the cases that look, arrived is left unset. Once it is true, the interval no longer holds
    // the decision back: with the last attempt at now, settled edits still pull at once.
    nothing.arrived = false;
    auto fresh_edit = inputs(ok, now);
    fresh_edit.arrived = true;
    fresh_edit.newest_edit = now - 3s;
    auto settled = fresh_edit;
    // An age of exactly the settle time, 10 s, already counts as quiet.
    settled.newest_edit = now - 10s;
    auto late_in_a_second = fresh_edit;
    // This edit is 9.1 s old. The 0.9 s still to wait is rounded up to now + 1s; cut to whole
    // seconds, the edit would look 10 s old and be pulled too early.
    late_in_a_second.newest_edit = now - 10s + 900ms;
    auto clean = inputs(ok, now);
    clean.arrived = true;
    auto future_edit = fresh_edit;
    // Counting 10 s from the stamp itself would wait over an hour, so the wait is capped at now +
    // 10s.
    future_edit.newest_edit = now + 1h;
    auto person = inputs(ok, now);
    person.person_must_act = true;
    const Case cases[] = {
        {"the first tick looks at once", inputs(ok, std::nullopt), {WatchAction::Look, now, WaitReason::Interval}},
        {"then the interval passes", inputs(ok, now - 10s), {WatchAction::Wait, now + 20s, WaitReason::Interval}},
        {"a due tick looks", inputs(ok, now - 30s), {WatchAction::Look, now, WaitReason::Interval}},
        {"failures back off", inputs(retrying, now - 30s),
         {WatchAction::Wait, at("2026-12-17T10:05:00Z"), WaitReason::RetrySchedule}},
        {"failing waits a day", inputs(failing, now - 30s),
         {WatchAction::Wait, at("2026-12-18T09:00:00Z"), WaitReason::Failing}},
        {"sync now looks at once, whatever the schedule", sync_now, {WatchAction::Look, now, WaitReason::Interval}},
        {"nothing arrived: skip to the next tick", nothing, {WatchAction::Wait, now + 30s, WaitReason::Interval}},
        {"a file saved 3 s ago: wait for it to settle", fresh_edit,
         {WatchAction::WaitForEdits, now + 7s, WaitReason::Interval}},
        {"settled edits pull", settled, {WatchAction::Pull, now, WaitReason::Interval}},
        {"a save 0.9 s into a second counts from then, not from the second",
         late_in_a_second, {WatchAction::WaitForEdits, now + 1s, WaitReason::Interval}},
        {"no edits pull", clean, {WatchAction::Pull, now, WaitReason::Interval}},
        {"a file stamped ahead of the clock waits one quiet period", future_edit,
         {WatchAction::WaitForEdits, now + 10s, WaitReason::Interval}},
        {"the person must act first", person, {WatchAction::WaitForPerson, now + 30s, WaitReason::Interval}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = kiv::decide_watch(c.in);
        EXPECT_EQ(got.action, c.expected.action);
        EXPECT_EQ(kiv::format_timestamp(got.until), kiv::format_timestamp(c.expected.until));
        EXPECT_EQ(got.reason, c.expected.reason);
    }
}

// Failures before any pull could start (the worktree deleted) are no
// pull's to record: the watch's own count puts the next look on the retry
// schedule, as a pull's failures would, where it used to look again, and
// fail again, at every tick.
TEST(DecideWatch, FailuresBeforeAPullKeepToTheRetrySchedule) {
    const sys_seconds now = at("2026-12-17T10:00:00Z");
    kiv::WorktreeRecord later;
    later.next_retry_after_ts = "2026-12-17T11:00:00Z";
    const struct {
        const char* name;
        kiv::WorktreeRecord record;
        kiv::StartFailures failures;
        kiv::WatchDecision expected;
    } cases[] = {
        {"none", {}, {}, {kiv::WatchAction::Look, now, WaitReason::Interval}},
        {"the first", {}, {1, now}, {kiv::WatchAction::Wait, now + 60s, WaitReason::RetrySchedule}},
        {"the third", {}, {3, now - 1min}, {kiv::WatchAction::Wait, now + 14min, WaitReason::RetrySchedule}},
        {"past its wait", {}, {1, now - 2min}, {kiv::WatchAction::Look, now, WaitReason::Interval}},
        {"the record's wait is later", later, {1, now},
         {kiv::WatchAction::Wait, at("2026-12-17T11:00:00Z"), WaitReason::RetrySchedule}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kiv::WatchInputs in{.record = kiv::with_start_failures(c.record, c.failures),
                                  .last_attempt = now - 1min,
                                  .now = now,
                                  .interval = 1s};
        EXPECT_EQ(kiv::decide_watch(in), c.expected);
    }
}

// The sign is dropped, so -181 s gives 3 min. Hours run on to 47 and days begin at 48 h, not at
// 24; no larger unit follows days, as 400 days shows.
TEST(SpanText, RoundsDownToTheLargestUnit) {
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {0s, "0 s"},        {59s, "59 s"},        {60s, "1 min"},     {-181s, "3 min"},
        {3599s, "59 min"},  {3600s, "1 h"},       {47h + 59min, "47 h"}, {48h, "2 days"},
        {24h * 400, "400 days"},
    };
    for (const auto& [span, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(kiv::span_text(span), text);
    }
}

}  // namespace

TEST(RespondToNudge, RetriesAtOnceOnlyWhatTheNudgeMayHaveCured) {
    using kiv::Nudge;
    using kiv::NudgeResponse;
    using kiv::WorktreeState;
    struct Case {
        const char* name;
        Nudge nudge;
        WorktreeState state;
        bool origin_unreachable;
        NudgeResponse expected;
    };
    constexpr Case cases[] = {
        {"awake, well", Nudge::Awake, WorktreeState::Ok, false, NudgeResponse::LookAfterJitter},
        {"awake, waiting for the person", Nudge::Awake, WorktreeState::Waiting, false, NudgeResponse::LookAfterJitter},
        {"awake, origin was out of reach", Nudge::Awake, WorktreeState::Retrying, true, NudgeResponse::LookAfterJitter},
        {"awake, another failure", Nudge::Awake, WorktreeState::Retrying, false, NudgeResponse::KeepSchedule},
        {"awake, no such repository", Nudge::Awake, WorktreeState::Failing, false, NudgeResponse::KeepSchedule},
        {"save, origin was out of reach", Nudge::Saved, WorktreeState::Retrying, true, NudgeResponse::LookNow},
        {"save, another failure", Nudge::Saved, WorktreeState::Retrying, false, NudgeResponse::KeepSchedule},
        {"save, well: the tick's plan commits it", Nudge::Saved, WorktreeState::Ok, false, NudgeResponse::KeepSchedule},
        {"save, waiting for the person", Nudge::Saved, WorktreeState::Waiting, false, NudgeResponse::KeepSchedule},
        {"person's pull, origin was out of reach", Nudge::PersonPulled, WorktreeState::Retrying, true, NudgeResponse::LookNow},
        {"person's pull, another failure", Nudge::PersonPulled, WorktreeState::Retrying, false, NudgeResponse::LookNow},
        {"person's pull, failing", Nudge::PersonPulled, WorktreeState::Failing, false, NudgeResponse::LookNow},
        {"person's pull, well", Nudge::PersonPulled, WorktreeState::Ok, false, NudgeResponse::KeepSchedule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::respond_to_nudge(c.nudge, c.state, c.origin_unreachable), c.expected);
    }
}

TEST(IsOriginUnreachable, OnlyWhatANetworkCures) {
    using kiv::PullError;
    using kiv::PullStep;
    using Kind = PullError::Kind;
    struct Case {
        const char* name;
        Kind kind;
        PullStep step;
        const char* stderr_text;
        bool expected;
    };
    const Case cases[] = {
        {"no answer in time", Kind::Timeout, PullStep::Look, "", true},
        {"a fetch out of time", Kind::Timeout, PullStep::Fetch, "", true},
        {"a rebase out of time", Kind::Timeout, PullStep::Rebase, "", false},
        {"no such host", Kind::GitFailed, PullStep::Look,
         "fatal: unable to access 'https://h/r/': Could not resolve host: h", true},
        {"refused", Kind::GitFailed, PullStep::Fetch,
         "fatal: unable to access 'http://127.0.0.1:9/r/': Failed to connect to 127.0.0.1 port 9: Connection refused",
         true},
        {"ssh, no route", Kind::GitFailed, PullStep::Look,
         "ssh: connect to host h port 22: No route to host\nfatal: Could not read from remote repository.", true},
        {"ssh, key refused", Kind::GitFailed, PullStep::Look,
         "git@h: Permission denied (publickey).\nfatal: Could not read from remote repository.", false},
        {"credentials", Kind::GitFailed, PullStep::Look,
         "fatal: could not read Username for 'https://h': terminal prompts disabled", false},
        {"a ref another git holds", Kind::GitFailed, PullStep::Fetch,
         "error: cannot lock ref 'refs/remotes/origin/main': Unable to create '.git/refs/remotes/origin/main.lock': File exists.",
         false},
        {"no such repository", Kind::RemoteMissing, PullStep::Look, "fatal: repository 'x' does not exist", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullError e;
        e.kind = c.kind;
        e.step = c.step;
        e.git = kiv::GitRunError{kiv::GitRunError::Nonzero{c.stderr_text, 128, 0}};
        EXPECT_EQ(kiv::is_origin_unreachable(e), c.expected);
    }
}
