// The worktree record's rules: what each outcome of a pull makes of the
// record that kiv status shows and the watch schedules from.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "sync/policy/worktree_record.hpp"
#include "unit/printers.hpp"

namespace {

using kiv::GitRunError;
using kiv::PullError;
using kiv::PullReport;
using kiv::PullStep;
using kiv::WorktreeRecord;
using kiv::WorktreeState;
using Kind = PullError::Kind;

// Two tables check how a pull's outcome becomes a worktree record, all in memory and with the time
// passed in as text. The first copies a starting record, gives it to apply_worktree_outcome with a
// report, an error or null, and sometimes the tip a rebase stopped onto, then compares the whole
// record, so a field changed by mistake fails the row too. The second asks
// records_worktree_outcome which outcomes are recorded at all. Expected retry times are worked out
// from this fixed moment, half a minute before a month ends.
constexpr const char* now = "2026-01-31T23:59:30Z";
// Differs from now, so a time that was kept can be told from one that was set anew.
constexpr const char* earlier = "2026-01-31T20:00:00Z";
// The quotes belong to the value: the waiting text takes it as it stands.
const std::string worktree = "'/home/ann/notes'";

PullError failure(Kind kind, PullStep step, std::optional<GitRunError> git, std::string message = {}) {
    return PullError{kind, step, std::move(git), std::move(message), {}};
}

GitRunError nonzero(std::string text) { return GitRunError{GitRunError::Nonzero{std::move(text), 1, 0}}; }

// Starts from a default record, so a row names just the fields that differ and leaves the rest to
// be compared at their defaults.
WorktreeRecord record(auto change) {
    WorktreeRecord r;
    change(r);
    return r;
}

TEST(WorktreeRecordRules, WhatEachOutcomeMakesOfTheRecord) {
    const WorktreeRecord well = record([](WorktreeRecord& r) {
        r.last_attempt_ts = earlier;
        r.last_success_ts = earlier;
        r.last_arrived = 2;
    });
    // Two failures stand already, so one more makes the third in a row.
    const WorktreeRecord retrying = record([](WorktreeRecord& r) {
        r.state = WorktreeState::Retrying;
        r.consecutive_failures = 2;
        r.last_attempt_ts = earlier;
        r.last_success_ts = earlier;
        r.last_arrived = 2;
        r.last_failure_ts = earlier;
        r.last_failure_reason = "timeout";
        r.next_retry_after_ts = "2026-01-31T20:05:00Z";
    });
    const WorktreeRecord waiting = record([](WorktreeRecord& r) {
        r.state = WorktreeState::Waiting;
        r.waiting_tip = "aaaa";
        r.waiting_for = "a rebase stopped in " + worktree;
    });
    const WorktreeRecord stopped_pushes = record([](WorktreeRecord& r) {
        r.state = WorktreeState::Retrying;
        r.consecutive_failures = 1;
        r.push_stopped_ts = earlier;
        r.push_stopped_reason = "push protection: a secret";
    });
    // The copy of well comes first; made after the push fields, it would wipe them.
    const WorktreeRecord well_stopped = record([&](WorktreeRecord& r) {
        r = well;
        r.push_stopped_ts = earlier;
        r.push_stopped_reason = "push protection: a secret";
    });
    // Brings 3 commits where the earlier records say 2, and its tip "bbbb" differs from the "aaaa"
    // a wait may hold.
    PullReport arrived;
    arrived.arrived = 3;
    arrived.origin_tip = "bbbb";
    PullReport idle;
    idle.skipped = true;
    idle.origin_tip = "bbbb";
    const PullError conflict = failure(Kind::Conflict, PullStep::Rebase, nonzero("error: could not apply\n"));
    const PullError edits = failure(Kind::WaitingForEdits, PullStep::Rebase, std::nullopt,
                                    "your uncommitted changes to 'todo.md' and origin's touch the same lines");
    const PullError commits = failure(Kind::CommitsConflict, PullStep::Look, std::nullopt, "your commit 'abc x'");
    const PullError stopped = failure(Kind::WaitingForPerson, PullStep::Look, std::nullopt,
                                      "a rebase stopped in " + worktree);
    const PullError gone = failure(Kind::RemoteMissing, PullStep::Fetch, nonzero("remote: Repository not found.\n"));
    const PullError timeout = failure(Kind::Timeout, PullStep::Fetch, GitRunError{GitRunError::Timeout{}});

    // The report is held by reference and the error by pointer, so both must outlive the table. A
    // null error means the pull succeeded.
    struct Case {
        const char* name;
        WorktreeRecord before;
        const PullReport& report;
        const PullError* error;
        std::optional<std::string> stopped_onto;
        WorktreeRecord after;
    };
    const Case cases[] = {
        {"a pull that brought commits", retrying, arrived, nullptr, std::nullopt,
         record([](WorktreeRecord& r) {
             // Success from retrying drops the failure count, the reason and the retry time: they
             // are back at their defaults here.
             r.last_attempt_ts = now;
             r.last_success_ts = now;
             r.last_arrived = 3;
         })},
        {"an idle look leaves a record that is well alone", well, idle, nullptr, std::nullopt, well},
        {"stopped pushes stay stopped when a pull goes through", stopped_pushes, arrived, nullptr, std::nullopt,
         record([](WorktreeRecord& r) {
             r.last_attempt_ts = now;
             r.last_success_ts = now;
             r.last_arrived = 3;
             // The success clears the state and the failure count, but not what is known about
             // pushes.
             r.push_stopped_ts = earlier;
             r.push_stopped_reason = "push protection: a secret";
         })},
        {"an idle look leaves stopped pushes alone", well_stopped, idle, nullptr, std::nullopt, well_stopped},
        {"a look that found nothing new ends a wait, keeping what arrived last", waiting, idle, nullptr,
         std::nullopt, record([](WorktreeRecord& r) {
             // An idle look does move the times here, because the record was waiting; over a
             // record that is well it changes nothing, not even the last attempt.
             r.last_attempt_ts = now;
             r.last_success_ts = now;
         })},
        {"a rebase stopped on a conflict waits on the tip it stopped onto", well, arrived, &conflict, "cccc",
         record([&](WorktreeRecord& r) {
             r = well;
             r.state = WorktreeState::Waiting;
             r.last_attempt_ts = now;
             // A conflict counts as a failure in the record although the state is Waiting; waits
             // for edits or commits set no failure fields.
             r.last_failure_ts = now;
             // The reason is git's text behind "nonzero: ", without the newline it ended in.
             r.last_failure_reason = "nonzero: error: could not apply";
             // The tip given as stopped onto, "cccc", wins over the report's "bbbb".
             r.waiting_tip = "cccc";
             r.waiting_for = "a rebase stopped in " + worktree;
         })},
        {"a stopped rebase looked at again", retrying, idle, &stopped, std::nullopt, record([&](WorktreeRecord& r) {
             // The count of 2 and the old "timeout" reason stay, since looking again at a stopped
             // rebase is no new failure.
             r = retrying;
             r.state = WorktreeState::Waiting;
             r.last_attempt_ts = now;
             // The retry time carried over from retrying has to go: this wait is tied to a tip,
             // not to a time.
             r.next_retry_after_ts.reset();
             r.waiting_tip = "bbbb";
             r.waiting_for = "a rebase stopped in " + worktree;
         })},
        {"edits that also arrived keep their words, and no failure", well, arrived, &edits, std::nullopt,
         record([&](WorktreeRecord& r) {
             r = well;
             r.state = WorktreeState::Waiting;
             r.last_attempt_ts = now;
             // With no tip given as stopped onto, the report's own is used.
             r.waiting_tip = "bbbb";
             r.waiting_for = edits.message;
         })},
        {"commits that conflict keep their words", well, arrived, &commits, std::nullopt,
         record([&](WorktreeRecord& r) {
             r = well;
             r.state = WorktreeState::Waiting;
             r.last_attempt_ts = now;
             r.waiting_tip = "bbbb";
             r.waiting_for = commits.message;
         })},
        {"an origin that is gone is tried once a day", waiting, arrived, &gone, std::nullopt,
         record([](WorktreeRecord& r) {
             // Built from a default record, so the earlier wait's tip and text must be gone, and
             // the count of failures in a row stays at zero.
             r.state = WorktreeState::Failing;
             r.last_attempt_ts = now;
             r.last_failure_ts = now;
             r.last_failure_reason = "nonzero: remote: Repository not found.";
             // Exactly 24 hours after now, which crosses into February.
             r.next_retry_after_ts = "2026-02-01T23:59:30Z";
         })},
        {"a third failure in a row waits fifteen minutes", retrying, arrived, &timeout, std::nullopt,
         record([&](WorktreeRecord& r) {
             r = retrying;
             r.consecutive_failures = 3;
             r.last_attempt_ts = now;
             r.last_failure_ts = now;
             // 23:59:30 plus fifteen minutes is 00:14:30 on the next day, so the date has to roll
             // over with the time.
             r.next_retry_after_ts = "2026-02-01T00:14:30Z";
         })},
        {"a saturated count stays", record([](WorktreeRecord& r) { r.consecutive_failures = 4294967295u; }),
         arrived, &timeout, std::nullopt, record([](WorktreeRecord& r) {
             r.state = WorktreeState::Retrying;
             // This is the largest 32-bit unsigned value; one more would wrap to 0 and read as no
             // failures at all.
             r.consecutive_failures = 4294967295u;
             r.last_attempt_ts = now;
             r.last_failure_ts = now;
             r.last_failure_reason = "timeout";
             // At so high a count the wait is one full day.
             r.next_retry_after_ts = "2026-02-01T23:59:30Z";
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the rules work on a copy.
        WorktreeRecord r = c.before;
        kiv::apply_worktree_outcome(r, {c.report, c.error, c.stopped_onto, worktree}, now);
        EXPECT_EQ(r, c.after);
    }
}

TEST(WorktreeRecordRules, WhichOutcomesAreRecorded) {
    struct Case {
        const char* name;
        std::optional<PullError> error;
        bool recorded;
    };
    // NoSuchBranch stands in the table twice: recorded when the fetch fails, not recorded when the
    // look finds it. The step decides, so the kind alone is not enough.
    const Case cases[] = {
        {"a success", std::nullopt, true},
        {"a wait for the person", failure(Kind::WaitingForEdits, PullStep::Rebase, std::nullopt), true},
        {"a failure of git's", failure(Kind::Timeout, PullStep::Fetch, GitRunError{GitRunError::Timeout{}}), true},
        {"a branch origin lacks, when fetched", failure(Kind::NoSuchBranch, PullStep::Fetch, nonzero("x")), true},
        {"a refusal", failure(Kind::Busy, PullStep::Check, std::nullopt, "busy"), false},
        {"bad input", failure(Kind::InvalidBranch, PullStep::Check, std::nullopt), false},
        {"no origin", failure(Kind::NoOrigin, PullStep::Look, nonzero("x")), false},
        {"no git to run", failure(Kind::GitMissing, PullStep::Look, GitRunError{GitRunError::SpawnFailed{}}), false},
        {"nothing on origin to pull", failure(Kind::NoSuchBranch, PullStep::Look, nonzero("x")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer reaches into the row's optional, and null stands for success.
        EXPECT_EQ(kiv::records_worktree_outcome(c.error ? &*c.error : nullptr), c.recorded);
    }
}

}  // namespace
