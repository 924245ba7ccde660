// A pull as a person asks for it: the worktree and branch found from any
// folder, what cannot be pulled refused before anything runs, and the summary.
#include <gtest/gtest.h>

#include <kiv/sync/worktree.hpp>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::PullError;
using namespace kiv::test;

class Worktree : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(worktree / "deep" / "er");
    }

    void push_commits(int n) {
        for (int i = 0; i < n; ++i) commit_file(seeder, "seed.txt", std::to_string(i) + "\n", "change");
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    std::optional<PullError::Kind> refusal(const fs::path& dir,
                                           std::optional<std::string_view> name = std::nullopt) {
        const auto r = kiv::prepare_pull(dir, name, 30s);
        if (r) return std::nullopt;
        return r.error().kind;
    }
};

TEST_F(Worktree, PrepareFindsTheTopAndBranchFromAnyFolder) {
    const auto target = kiv::prepare_pull(worktree / "deep" / "er", std::nullopt, 30s);
    ASSERT_TRUE(target);
    EXPECT_TRUE(fs::equivalent(target->top, worktree));
    EXPECT_EQ(target->branch, branch);
    EXPECT_EQ(target->head_branch, branch);
    EXPECT_EQ(target->head, git_stdout(worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(target->origin_url, remote.string());
    const auto same = kiv::prepare_pull(worktree, branch, 30s);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->branch, branch);
    // Another branch than the one checked out would be rebased onto, and
    // published there by the next push.
    const auto other = kiv::prepare_pull(worktree, "other", 30s);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, PullError::Kind::InvalidBranch);
    EXPECT_TRUE(other.error().message.starts_with("--branch names 'other', but '" + branch + "' is checked out in "))
        << other.error().message;
}

TEST_F(Worktree, PrepareRefusesWhatCannotBePulled) {
    using enum PullError::Kind;
    EXPECT_EQ(refusal(tmp.path()), NotAWorktree);
    EXPECT_EQ(refusal(tmp.path() / "missing"), NotAWorktree);
    EXPECT_EQ(refusal(remote), NotAWorktree);  // bare: no worktree
    EXPECT_EQ(refusal(worktree, "a..b"), InvalidBranch);
    EXPECT_EQ(refusal(worktree, "--upload-pack=x"), InvalidBranch);
    git_ok(worktree, {"checkout", "-q", "--detach"});
    EXPECT_EQ(refusal(worktree), DetachedHead);
    EXPECT_TRUE(kiv::prepare_pull(worktree, branch, 30s));  // a named branch is fine
    git_ok(worktree, {"remote", "remove", "origin"});
    EXPECT_EQ(refusal(worktree, branch), NoOrigin);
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
    EXPECT_EQ(pulled->report.stashed, git_stdout(worktree, {"rev-parse", "refs/stash"}));
}

TEST_F(Worktree, AStoppedRebaseIsAConflictThatNamesItsFiles) {
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_commits(1);
    const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
    ASSERT_TRUE(target);
    const auto failed = kiv::pull_target(*target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, PullError::Kind::Conflict);
    EXPECT_EQ(failed.error().step, kiv::PullStep::Rebase);
    EXPECT_EQ(failed.error().conflicts, std::vector<std::string>{"seed.txt"});
}

}  // namespace
