#include <gtest/gtest.h>

#include <kiv/sync/worktree.hpp>
#include "common/test_support.hpp"
#include "sync/outcome.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::PullFailureKind;
using kiv::PullRefusal;
using kiv::testing::ScopedEnv;
using kiv::testing::write_file;
using namespace kiv::test;

// A bare remote, a seeding clone that pushes, and the worktree clone.
class Worktree : public ::testing::Test {
protected:
    void SetUp() override {
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
        branch = seed_remote(remote, seeder, worktree);
        fs::create_directories(worktree / "deep" / "er");
    }

    void push_commits(int n) {
        for (int i = 0; i < n; ++i) {
            std::string content = std::to_string(i);
            content += '\n';
            commit_file(seeder, "seed.txt", content, "change");
        }
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    PullRefusal::Kind refusal(const fs::path& dir, std::optional<std::string_view> name = std::nullopt) {
        const auto r = kiv::prepare_pull(dir, name, 30s);
        if (r) return PullRefusal::Kind{-1};
        const auto* refused = std::get_if<PullRefusal>(&r.error());
        return refused ? refused->kind : PullRefusal::Kind{-2};
    }

    TempDir tmp;
    ScopedEnv home{"KIV_HOME", (tmp.path() / "home").string()};
    fs::path remote = tmp.path() / "remote.git";
    fs::path seeder = tmp.path() / "seeder";
    fs::path worktree = tmp.path() / "worktree";
    std::string branch;
};

TEST_F(Worktree, PrepareFindsTheTopAndBranchFromAnyFolder) {
    const auto target = kiv::prepare_pull(worktree / "deep" / "er", std::nullopt, 30s);
    ASSERT_TRUE(target);
    EXPECT_TRUE(fs::equivalent(target->top, worktree));
    EXPECT_EQ(target->branch, branch);
    EXPECT_EQ(target->head, git_stdout(worktree, {"rev-parse", "HEAD"}));
    EXPECT_FALSE(target->stash_top);
    write_file(worktree / "seed.txt", "edit\n");
    git_ok(worktree, {"stash", "-q"});
    const auto with_stash = kiv::prepare_pull(worktree, "other", 30s);
    ASSERT_TRUE(with_stash);
    EXPECT_EQ(with_stash->branch, "other");
    EXPECT_EQ(with_stash->stash_top, git_stdout(worktree, {"rev-parse", "refs/stash"}));
}

TEST_F(Worktree, PrepareRefusesWhatCannotBePulled) {
    EXPECT_EQ(refusal(tmp.path()), PullRefusal::Kind::NotAWorktree);
    EXPECT_EQ(refusal(tmp.path() / "missing"), PullRefusal::Kind::NotAWorktree);
    EXPECT_EQ(refusal(remote), PullRefusal::Kind::NotAWorktree);  // bare: no worktree
    EXPECT_EQ(refusal(worktree, "a..b"), PullRefusal::Kind::InvalidBranch);
    EXPECT_EQ(refusal(worktree, "--upload-pack=x"), PullRefusal::Kind::InvalidBranch);
    git_ok(worktree, {"checkout", "-q", "--detach"});
    EXPECT_EQ(refusal(worktree), PullRefusal::Kind::DetachedHead);
    EXPECT_TRUE(kiv::prepare_pull(worktree, branch, 30s));  // a named branch is fine
    git_ok(worktree, {"remote", "remove", "origin"});
    EXPECT_EQ(refusal(worktree, branch), PullRefusal::Kind::NoOrigin);
}

TEST_F(Worktree, PrepareAcceptsABranchWithNoCommitYet) {
    const fs::path empty = tmp.path() / "empty";
    init_bare_remote(tmp.path() / "empty.git");
    clone_repo(tmp.path() / "empty.git", empty);
    const auto target = kiv::prepare_pull(empty, std::nullopt, 30s);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->branch, current_branch(empty));
    EXPECT_FALSE(target->head);
}

TEST_F(Worktree, SummaryCountsArrivedCommitsAndStashedFiles) {
    auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
    ASSERT_TRUE(target);
    auto pulled = kiv::pull_target(*target);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->commits_arrived, 0u);
    EXPECT_EQ(pulled->stash_entries, 0u);
    EXPECT_EQ(pulled->stashed_files, 0u);

    push_commits(3);
    write_file(worktree / "seed.txt", "local edit\n");
    write_file(worktree / "new.txt", "untracked\n");
    target = kiv::prepare_pull(worktree, std::nullopt, 30s);
    ASSERT_TRUE(target);
    pulled = kiv::pull_target(*target);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->commits_arrived, 3u);
    EXPECT_EQ(pulled->stash_entries, 1u);
    EXPECT_EQ(pulled->stashed_files, 2u);
}

TEST_F(Worktree, FailuresAreSortedForAPerson) {
    using enum PullFailureKind;
    const auto nonzero = [](std::string text) { return GitRunError{GitRunError::Nonzero{std::move(text), 128, 0}}; };
    const std::pair<GitRunError, PullFailureKind> cases[] = {
        {GitRunError{GitRunError::SpawnFailed{}}, GitMissing},
        {GitRunError{GitRunError::Timeout{}}, Timeout},
        {nonzero(std::string(kiv::busy_text) + "'x' is still under way\n"), Busy},
        {nonzero("fatal: repository 'http://127.0.0.1/x/' not found\n"), RemoteMissing},
        {nonzero("error: could not apply 1234567... change\n"), Other},
    };
    for (const auto& [error, kind] : cases) {
        SCOPED_TRACE(kiv::diagnostic(error));
        EXPECT_EQ(kiv::classify_pull_failure(error, worktree), kind);
    }
    // A rebase that stopped and stays in the worktree.
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_commits(1);
    const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
    ASSERT_TRUE(target);
    const auto failed = kiv::pull_target(*target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, kiv::PullError::Kind::Conflict);
    EXPECT_EQ(kiv::classify_pull_failure(*failed.error().git, worktree), Conflict);
}

}  // namespace
