// How a front end takes each kind of failed pull: the exit class, the
// event's outcome, and what a watch does with it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <kiv/sync/failure_rules.hpp>
#include <kiv/sync/rules.hpp>

#include "sync/policy/outcome.hpp"
#include "sync/policy/worktree_record.hpp"

namespace {

using kiv::PullError;
using kiv::WatchFailureDecision;
using kiv::WatchResponse;
using Kind = PullError::Kind;

// Each row builds one PullError and puts it to is_bad_input, failure_outcome, waits_for_person and
// decide_watch_failure, so the answers for a kind are pinned side by side and cannot drift apart.
// A kind added to PullError needs a row here; Kind::GitFailed has none, because its answer depends
// on git's words, which the lock test below supplies.
TEST(FailureRules, EachKindHasOneClassOutcomeAndWatchResponse) {
    const auto saved = std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)};
    struct Case {
        const char* name;
        Kind kind;
        // Matters only together with Kind::WaitingForEdits: with a time the watch waits for the
        // saves to settle, without one it waits for the person.
        std::optional<std::chrono::system_clock::time_point> edited_at;
        // Goes to decide_watch_failure alone. The two NoSuchBranch rows differ only in this flag:
        // false gives NothingToPull, true gives Report, while both stay bad input with the outcome
        // "failed".
        bool branch_named;
        bool bad_input;
        const char* outcome;
        WatchFailureDecision watch;
    };
    constexpr auto report = WatchFailureDecision{WatchResponse::Report, false, true};
    // The first flag sets this apart from the row for edits with no time, which has the same
    // response but false there, as no pull on origin's next move is promised.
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
        // Step, git error and text are the same in every row, so only the kind and the edit time
        // can tell the errors apart.
        PullError error{c.kind, kiv::PullStep::Check, std::nullopt, "", {}};
        error.edited_at = c.edited_at;
        EXPECT_EQ(kiv::is_bad_input(c.kind), c.bad_input);
        EXPECT_EQ(kiv::failure_outcome(c.kind), c.outcome);
        // waits_for_person sees the kind but not the edit time, so it must answer true for both
        // WaitingForEdits rows. That is why WaitForSaves counts as waiting here beside
        // WaitForPerson.
        EXPECT_EQ(kiv::waits_for_person(c.kind), c.watch.response == WatchResponse::WaitForPerson ||
                                                     c.watch.response == WatchResponse::WaitForSaves);
        EXPECT_EQ(kiv::decide_watch_failure(error, c.branch_named), c.watch);
        // On a shared branch, only edits that have settled change: kiv
        // commits them itself, and says nothing of a wait for the person.
        const bool left_to_kiv = c.kind == Kind::WaitingForEdits && !c.edited_at;
        constexpr auto left_to_commit = WatchFailureDecision{WatchResponse::LeftToCommit, false, false};
        // The third argument marks the branch as shared. WaitingForEdits with `saved` keeps
        // WaitForSaves even then.
        EXPECT_EQ(kiv::decide_watch_failure(error, c.branch_named, true), left_to_kiv ? left_to_commit : c.watch);
    }
}

// git's own words, as a fetch gives them when another git holds the
// remote-tracking branch, and words that only look alike.
TEST(FailureRules, AnotherGitHoldingARefIsRetriedSoonAndCountsAsNoFailure) {
    // No single phrase decides. "cannot lock ref" also opens the message about a ref in the way of
    // a name, which no retry can cure, and "Unable to create ... File exists" also reports a
    // locked index. That last row has "refs/" in the path of its repository, so finding "refs/"
    // somewhere in the text is not enough either.
    const struct {
        const char* name;
        const char* words;
        bool collision;
    } cases[] = {
        {"its lock file stands",
         "From /tmp/o\n * branch            main       -> FETCH_HEAD\n"
         "error: cannot lock ref 'refs/remotes/origin/main': Unable to create "
         "'/tmp/a/.git/refs/remotes/origin/main.lock': File exists.\n\n"
         "Another git process seems to be running in this repository, e.g.\n"
         "an editor opened by 'git commit'. Please make sure all processes\n"
         "are terminated then try again. If it still fails, a git process\n"
         "may have crashed in this repository earlier:\nremove the file manually to continue.\n"
         " ! 2e04816..92d656d  main       -> origin/main  (unable to update local ref)\n",
         true},
        {"it moved between reading and writing",
         "error: cannot lock ref 'refs/remotes/origin/main': is at 92d656d53b8f493592723e14f55bbf6c723617bb but"
         " expected 2e04816aa0f1a9b3a3c1d7a2b4d0e0c4f2b1a9e8\n"
         " ! 2e04816..92d656d  main       -> origin/main  (unable to update local ref)\n",
         true},
        {"packed-refs is locked",
         "error: Unable to create '/tmp/a/.git/packed-refs.lock': File exists.\n", true},
        {"a ref in the way of its name",
         "error: cannot lock ref 'refs/remotes/origin/a/b': 'refs/remotes/origin/a' exists; cannot create"
         " 'refs/remotes/origin/a/b'\n ! [new branch]      a/b        -> origin/a/b  (unable to update local ref)\n",
         false},
        {"the index is locked",
         "fatal: Unable to create '/home/ann/refs/notes/.git/index.lock': File exists.\n", false},
        {"a network failure", "fatal: unable to access 'https://example.org/x.git/': Could not resolve host\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kiv::GitRunError git{kiv::GitRunError::Nonzero{c.words, 1, 0}};
        EXPECT_EQ(kiv::is_ref_lock_collision(c.words), c.collision);
        const PullError error{Kind::GitFailed, kiv::PullStep::Fetch, git, "", {}};
        EXPECT_EQ(kiv::is_lock_collision(error), c.collision);
        // The equality works both ways: a collision must give RetrySoon, and other failures of the
        // same fetch must not.
        EXPECT_EQ(kiv::decide_watch_failure(error, false).response == WatchResponse::RetrySoon, c.collision);
        EXPECT_EQ(kiv::records_worktree_outcome(&error), !c.collision);
        // The settings' record of pulls stays as it was: no count, no
        // minute's wait.
        kiv::SyncSettings settings;
        // This call gets the bare git error rather than the PullError, so the collision has to be
        // recognised from the words again. From fresh settings an ordinary failure takes the count
        // from 0 to 1 and sets a retry time.
        kiv::apply_pull_outcome(settings, std::unexpected(git), "2027-01-03T01:00:00Z");
        EXPECT_EQ(settings.consecutive_failures, c.collision ? 0u : 1u);
        EXPECT_EQ(settings.next_retry_after_ts.has_value(), !c.collision);
    }
}

// A lock that stands through a minute of looks was left by a git that
// crashed: the watch stops looking every two seconds.
TEST(FailureRules, ALockThatStandsIsLookedAtSoonOnlyForAWhile) {
    // The limit is inclusive: a count equal to lock_retries_soon still looks again soon, one more
    // does not. The pairs must share one type for the braced list to compile, hence 1u to match
    // the unsigned constant.
    for (const auto& [collisions, soon] : {std::pair{1u, true}, std::pair{kiv::lock_retries_soon, true},
                                           std::pair{kiv::lock_retries_soon + 1, false}}) {
        SCOPED_TRACE(collisions);
        EXPECT_EQ(kiv::looks_again_soon(collisions), soon);
    }
}

// A conflict and a wait both leave something to the person, yet only the conflict is passed on.
// The outcomes are the same strings that failure_outcome gives in the first test, so a renamed
// outcome has to change in both.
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
