// How a front end takes each kind of failed pull: the exit class, the
// event's outcome, and what a watch does with it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <kiv/sync/failure_rules.hpp>

namespace {

using kiv::PullError;
using kiv::WatchFailureDecision;
using kiv::WatchResponse;
using Kind = PullError::Kind;

TEST(FailureRules, EachKindHasOneClassOutcomeAndWatchResponse) {
    const auto saved = std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)};
    struct Case {
        const char* name;
        Kind kind;
        std::optional<std::chrono::system_clock::time_point> edited_at;
        bool branch_named;
        bool bad_input;
        const char* outcome;
        WatchFailureDecision watch;
    };
    constexpr auto report = WatchFailureDecision{WatchResponse::Report, false, true};
    constexpr auto wait_and_pull_again = WatchFailureDecision{WatchResponse::WaitForPerson, true, true};
    const Case cases[] = {
        {"a bad branch name", Kind::InvalidBranch, {}, false, true, "failed", report},
        {"no worktree", Kind::NotAWorktree, {}, false, true, "failed", report},
        {"a detached HEAD", Kind::DetachedHead, {}, false, true, "failed", report},
        {"no origin", Kind::NoOrigin, {}, false, true, "failed", report},
        {"no such entry", Kind::NoSuchEntry, {}, false, true, "failed", report},
        {"a time-out", Kind::Timeout, {}, false, false, "failed", report},
        {"origin's repository missing", Kind::RemoteMissing, {}, false, false, "failed", report},
        {"git missing", Kind::GitMissing, {}, false, false, "failed", report},
        {"the branch moved under the pull", Kind::BranchMoved, {}, false, false, "failed", report},
        {"a branch of the person's own", Kind::NoSuchBranch, {}, false, true, "failed",
         {WatchResponse::NothingToPull, false, false}},
        {"a branch named with --branch that origin lacks", Kind::NoSuchBranch, {}, true, true, "failed", report},
        {"a rebase stopped on a conflict", Kind::Conflict, {}, false, false, "conflict", wait_and_pull_again},
        {"commits that conflict", Kind::CommitsConflict, {}, false, false, "conflict", wait_and_pull_again},
        {"the person's own operation", Kind::OperationUnderWay, {}, false, false, "waiting", wait_and_pull_again},
        {"a stopped rebase, origin still", Kind::WaitingForPerson, {}, false, false, "waiting",
         wait_and_pull_again},
        {"a save under way", Kind::WaitingForEdits, saved, false, false, "waiting",
         {WatchResponse::WaitForSaves, false, false}},
        // Without the save's time there is nothing to wait out; the watch
        // takes edits up by itself, so it does not promise a pull on
        // origin's next move.
        {"edits with no time", Kind::WaitingForEdits, {}, false, false, "waiting",
         {WatchResponse::WaitForPerson, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullError error{c.kind, kiv::PullStep::Check, std::nullopt, "", {}};
        error.edited_at = c.edited_at;
        EXPECT_EQ(kiv::is_bad_input(c.kind), c.bad_input);
        EXPECT_EQ(kiv::failure_outcome(c.kind), c.outcome);
        EXPECT_EQ(kiv::waits_for_person(c.kind), c.watch.response == WatchResponse::WaitForPerson ||
                                                     c.watch.response == WatchResponse::WaitForSaves);
        EXPECT_EQ(kiv::decide_watch_failure(error, c.branch_named), c.watch);
    }
}

TEST(FailureRules, ExecHearsOfWhatChangedOrFailedNotOfLooksOrWaits) {
    for (const char* outcome : {"arrived", "recovered", "conflict", "failed"}) {
        SCOPED_TRACE(outcome);
        EXPECT_TRUE(kiv::exec_hears_of(outcome));
    }
    for (const char* outcome : {"up-to-date", "waiting"}) {
        SCOPED_TRACE(outcome);
        EXPECT_FALSE(kiv::exec_hears_of(outcome));
    }
}

}  // namespace
