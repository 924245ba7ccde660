// The policies of a pull that a person leaves running on the worktree they
// edit, with real git: nothing arrived, nothing touched; the person's work
// stays where it is or goes back; a stopped rebase waits for the person; and
// each worktree keeps a record of its own.
#include <gtest/gtest.h>

#include <thread>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/failure_rules.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree.hpp>

#include "common/test_support.hpp"
#include "unit/printers.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::PullError;
using kiv::PullOptions;
using namespace kiv::test;

// The options of an unattended pull, used by every test here that names no others.
const PullOptions watching{.skip_when_up_to_date = true,
                           .keep_work_in_place = true,
                           .wait_for_person = true,
                           .record_worktree = true,
                           .count_arrived = true};

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

class Policies : public RealGit {
protected:
    // Starts each test level with origin and with two kinds of unsaved work, a changed tracked
    // file and an untracked one. The update comes first, so that it meets a clean worktree.
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        // A second tracked file, so that origin can change something the person is not editing.
        commit_file(seeder, "other.txt", "other\n", "other");
        git_ok(seeder, {"push", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
        // The person at work: an edit, and a file not yet added.
        write_file(worktree / "seed.txt", "being edited\n");
        write_file(worktree / "draft.txt", "a new draft\n");
    }

    std::expected<kiv::PullReport, PullError> pull(PullOptions options = watching) {
        return kiv::pull({worktree, branch, options});
    }

    // Reads the records afresh on each call. A worktree that has none gives a default record, not
    // an error.
    [[nodiscard]] kiv::WorktreeRecord record() const {
        const auto all = kiv::load_worktree_records();
        const auto it = all.find(kiv::worktree_key(worktree));
        return it == all.end() ? kiv::WorktreeRecord{} : it->second;
    }
};

TEST_F(Policies, NothingArrivedNothingTouched) {
    const ScopedEnv real("FAKE_GIT_REAL", kiv::test::real_git().string());
    const FakeGitOnPath fake;
    const auto r = pull();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->skipped);
    // One question to origin, nothing else: no stash, no fetch, no rebase.
    const std::string log = read_file(fake.log());
    // Each git run leaves one line in the log, so one line break means that git was run once.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(contains(log, "ls-remote")) << log;
    EXPECT_EQ(read_file(worktree / "seed.txt"), "being edited\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "a new draft\n");
    EXPECT_EQ(record().state, kiv::WorktreeState::Ok);
}

// Origin changes other.txt while the person edits seed.txt, and there is no local commit. Nothing
// overlaps, so the branch can move forward with the edits in place and needs no stash.
TEST_F(Policies, AFastForwardLeavesThePersonsFilesWhereTheyAre) {
    commit_file(seeder, "other.txt", "other v2\n", "other v2");
    git_ok(seeder, {"push", "origin", branch});
    const auto r = pull();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->fast_forwarded);
    EXPECT_FALSE(r->stashed);
    // One commit was pushed since the last update, and the same number has to reach the stored
    // record.
    EXPECT_EQ(r->arrived, 1u);
    EXPECT_EQ(read_normalized(worktree / "other.txt"), "other v2\n");
    EXPECT_EQ(read_file(worktree / "seed.txt"), "being edited\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "a new draft\n");
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
    EXPECT_EQ(record().last_arrived, 1u);
}

// Work that nothing the rebase writes touches stays where it is throughout.
TEST_F(Policies, WorkAroundLocalCommitsStaysInPlaceThroughTheRebase) {
    commit_file(worktree, "mine.txt", "mine\n", "mine");
    commit_file(seeder, "other.txt", "other v2\n", "other v2");
    git_ok(seeder, {"push", "origin", branch});
    const auto r = pull();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->fast_forwarded);
    EXPECT_FALSE(r->stashed);
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M seed.txt\n?? draft.txt");
    EXPECT_EQ(read_normalized(worktree / "other.txt"), "other v2\n");
    EXPECT_EQ(read_file(worktree / "seed.txt"), "being edited\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "a new draft\n");
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
    EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%s"}), "mine");
}

TEST_F(Policies, AnEditToAFileThatArrivedStaysInTheStashWithoutConflictMarkers) {
    commit_file(seeder, "seed.txt", "theirs\n", "theirs");
    git_ok(seeder, {"push", "origin", branch});
    const auto r = pull();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->stashed);
    EXPECT_FALSE(r->restored);
    EXPECT_EQ(r->left_in_stash, std::vector<std::string>{"seed.txt"});
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "theirs\n");
    EXPECT_EQ(git_stdout(worktree, {"stash", "list", "--format=%H"}), *r->stashed);
    EXPECT_TRUE(contains(stash_text(worktree), "being edited"));
    EXPECT_FALSE(contains(read_file(worktree / "seed.txt"), "<<<<<<<"));
    // An untracked file nothing upstream writes never goes with the entry.
    EXPECT_FALSE(contains(stash_text(worktree), "a new draft"));
    EXPECT_EQ(read_file(worktree / "draft.txt"), "a new draft\n");
}

TEST_F(Policies, AStoppedRebaseWaitsForThePersonUntilOriginMoves) {
    // Undoes the edit from SetUp, because git rm refuses a file with unsaved changes. The
    // untracked draft stays.
    git_ok(worktree, {"checkout", "-q", "--", "seed.txt"});
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("seed v2\n");
    const auto first = pull();
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind, PullError::Kind::Conflict);
    EXPECT_EQ(record().state, kiv::WorktreeState::Waiting);

    const std::string stash_before = git_stdout(worktree, {"stash", "list"});
    // Repeated pulls must not abort the rebase and start it again while origin stands still. After
    // three of them the folder, the stash and the count of aborts are checked for any trace.
    for (int tick = 0; tick < 3; ++tick) {
        const auto waiting = pull();
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error().kind, PullError::Kind::WaitingForPerson);
    }
    EXPECT_TRUE(fs::exists(worktree / ".git" / "rebase-merge"));
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 0u);
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), stash_before);
    // Waiting is an error to the caller but adds nothing to the count of failures.
    EXPECT_EQ(kiv::load_sync_settings().consecutive_failures, 1u);  // the conflict alone

    push_change("seed v3\n");  // origin moved on: the pull takes its rebase up again
    const auto moved = pull();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, PullError::Kind::Conflict);
    // The new commit ends the waiting: the old rebase is aborted and a new one tried, which meets
    // the same deletion and stops again.
    EXPECT_TRUE(moved.error().done.recovered_rebase);
}

TEST_F(Policies, ASuccessEndsFailingAndEachWorktreeKeepsItsOwnRecord) {
    const fs::path other = tmp.path() / "other";
    clone_repo(remote, other);
    // No repository exists at this path, so every pull of the other clone fails while the first
    // worktree's origin still answers.
    git_ok(other, {"remote", "set-url", "origin", (tmp.path() / "gone.git").string()});
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(kiv::pull({other, branch, watching}));
    commit_file(seeder, "other.txt", "other v2\n", "other v2");
    git_ok(seeder, {"push", "origin", branch});
    // A success in one worktree, after two failures in the other. It must not clear the other's
    // count or its time for the next try.
    ASSERT_TRUE(pull());

    const auto all = kiv::load_worktree_records();
    const auto& failed = all.at(kiv::worktree_key(other));
    EXPECT_EQ(failed.state, kiv::WorktreeState::Retrying);
    EXPECT_EQ(failed.consecutive_failures, 2u);
    EXPECT_TRUE(failed.next_retry_after_ts);
    const auto& fine = all.at(kiv::worktree_key(worktree));
    EXPECT_EQ(fine.state, kiv::WorktreeState::Ok);
    EXPECT_EQ(fine.consecutive_failures, 0u);
    EXPECT_FALSE(fine.next_retry_after_ts);

    git_ok(other, {"remote", "set-url", "origin", remote.string()});
    // With its origin back, one success is enough to take the other worktree from Retrying to Ok.
    ASSERT_TRUE(kiv::pull({other, branch, watching}));
    EXPECT_EQ(kiv::load_worktree_records().at(kiv::worktree_key(other)).state, kiv::WorktreeState::Ok);
}

// The person's own fetch holds origin's branch at the moment kiv fetches
// it, and git refuses kiv's update of the ref. Neither record counts that
// as a failure, so the watch looks again within seconds rather than after
// the retry schedule's minute, and kiv pull tries again by itself.
TEST_F(Policies, AFetchOfThePersonsHoldingTheRefIsNoFailure) {
    commit_file(seeder, "other.txt", "other v2\n", "other v2");
    git_ok(seeder, {"push", "-q", "origin", branch});
    const fs::path lock = worktree / ".git" / "refs" / "remotes" / "origin" / (branch + ".lock");
    write_file(lock, "");
    const auto r = pull(kiv::unattended_pull_options(std::chrono::seconds(0)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(kiv::is_lock_collision(r.error())) << r.error().message;
    EXPECT_EQ(record().state, kiv::WorktreeState::Ok);
    EXPECT_EQ(record().consecutive_failures, 0u);
    EXPECT_FALSE(record().next_retry_after_ts);
    EXPECT_EQ(kiv::load_sync_settings().consecutive_failures, 0u);
    EXPECT_TRUE(kiv::describe_failure(r.error(), {worktree, branch, std::nullopt})
                    .headline.starts_with("another git was updating a ref in '" + worktree.string() + "'"));

    // kiv pull's second look at origin comes after the collision: the lock
    // is gone by then.
    const fs::path asks = tmp.path() / "asks";
    before_origin_answers(worktree, "echo >> '" + asks.string() + "'");
    std::thread person([&] {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            const std::string text = read_file(asks);
            if (std::count(text.begin(), text.end(), '\n') >= 3) break;
        }
        fs::remove(lock);
    });
    const auto target = kiv::prepare_pull(worktree, std::nullopt, std::chrono::seconds(30));
    ASSERT_TRUE(target);
    auto options = kiv::person_pull_options();
    options.skip_when_up_to_date = true;
    const auto pulled = kiv::pull_target(*target, options);
    person.join();
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(read_file(worktree / "other.txt"), "other v2\n");
    EXPECT_EQ(read_file(worktree / "seed.txt"), "being edited\n");
}

}  // namespace
