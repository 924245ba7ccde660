// A pull as a person asks for it: the worktree and branch found from any
// folder, what cannot be pulled refused before anything runs, and the summary.
#include <gtest/gtest.h>

#include <kiv/sync/worktree.hpp>

#include <mutex>

#include "common/test_support.hpp"
#include "unit/home_fixtures.hpp"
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
        // GTEST_SKIP in the base only returns from the base's SetUp; without this check the setup
        // here would go on with no clone made.
        if (IsSkipped()) return;
        fs::create_directories(worktree / "deep" / "er");
    }

    // Only the remote moves ahead; the worktree learns of the commits when it pulls. The counter
    // gives each commit another text than the one before, as git refuses to commit an unchanged
    // file. One push at the end carries all n.
    void push_commits(int n) {
        for (int i = 0; i < n; ++i) commit_file(seeder, "seed.txt", std::to_string(i) + "\n", "change");
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    // Gives only the kind of the refusal. An accepted pull comes back as nullopt, which equals no
    // kind, so an EXPECT_EQ against a kind also fails when nothing was refused.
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
    // Compares the folders themselves and not their spelling, which can differ when the temporary
    // path holds a symbolic link.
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

// The steps build on each other in one worktree: names are tried while HEAD is on a branch, then
// HEAD is detached, then origin goes. Each change stays in place for the steps after it.
TEST_F(Worktree, PrepareRefusesWhatCannotBePulled) {
    using enum PullError::Kind;
    EXPECT_EQ(refusal(tmp.path()), NotAWorktree);
    EXPECT_EQ(refusal(tmp.path() / "missing"), NotAWorktree);
    EXPECT_EQ(refusal(remote), NotAWorktree);  // bare: no worktree
    EXPECT_EQ(refusal(worktree, "a..b"), InvalidBranch);
    // A name with leading dashes would be read as an option if it reached git's command line.
    EXPECT_EQ(refusal(worktree, "--upload-pack=x"), InvalidBranch);
    git_ok(worktree, {"checkout", "-q", "--detach"});
    EXPECT_EQ(refusal(worktree), DetachedHead);
    EXPECT_TRUE(kiv::prepare_pull(worktree, branch, 30s));  // a named branch is fine
    git_ok(worktree, {"remote", "remove", "origin"});
    // HEAD is still detached here, so the branch is named to get past DetachedHead and reach the
    // check for origin.
    EXPECT_EQ(refusal(worktree, branch), NoOrigin);
}

TEST_F(Worktree, PrepareAcceptsABranchWithNoCommitYet) {
    const fs::path empty = tmp.path() / "empty";
    // A clone of a remote without commits has a HEAD that names a branch with no commit behind it,
    // so rev-parse cannot resolve HEAD. The branch is still found, and head stays empty.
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
    // One tracked file changed and one untracked file added: both go into a single stash entry,
    // hence 1 entry and 2 files below. The three commits all rewrite seed.txt, so 3 counts
    // commits, not files.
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
    // The deletion is committed but never pushed, so the histories part once the seeder pushes a
    // new seed.txt. Replaying it there meets a file deleted on one side and modified on the other,
    // which git does not settle by itself.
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

// The queries before and after a pull go through the caller's runner: each
// way git can fail is told as its kind, with no git started.
class WorktreeQueries : public kiv::test::WithHome {
protected:
    using Result = std::expected<kiv::GitOutput, kiv::GitRunError>;
    struct Answer {
        /// The start of the command line after "-C DIR" and git's own options.
        std::string command;
        Result result;
    };

    static Result ok(std::string out) { return kiv::GitOutput{std::move(out), "", 0}; }
    static Result exits(int code) {
        return std::unexpected(kiv::GitRunError{kiv::GitRunError::Nonzero{"fatal: no\n", code, 0}});
    }
    static Result timeout() { return std::unexpected(kiv::GitRunError{kiv::GitRunError::Timeout{}}); }
    static Result missing() { return std::unexpected(kiv::GitRunError{kiv::GitRunError::SpawnFailed{}}); }

    // Answers each command with the first answer whose command starts it;
    // one nobody expected fails the test. May be called from the query's
    // own thread.
    kiv::GitRunner runner(std::vector<Answer> answers) {
        return [this, answers = std::move(answers)](std::span<const std::string> args, auto, auto,
                                                     const kiv::GitEnvironment&) -> Result {
            std::string line;
            for (std::size_t i = 0; i < args.size(); ++i) {
                // Each of these takes the next argument as its value, so both are dropped.
                if (args[i] == "-C" || args[i] == "-c") {
                    ++i;
                    continue;
                }
                // Only options before the subcommand are dropped: once line holds "rev-parse", a
                // later --show-toplevel is kept and can be matched.
                if (line.empty() && args[i].starts_with("--")) continue;
                line += (line.empty() ? "" : " ") + args[i];
            }
            const std::lock_guard lock(mutex);
            asked.push_back(line);
            for (const auto& a : answers)
                if (line.starts_with(a.command)) return a.result;
            ADD_FAILURE() << "unexpected git " << line;
            return exits(129);
        };
    }

    std::mutex mutex;
    std::vector<std::string> asked;
    fs::path dir = tmp.path() / "sub";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(WorktreeQueries, PrepareTellsEachFailureOfGitAsItsKind) {
    using enum PullError::Kind;
    // Three lines answer the one query: the top folder, the commit of HEAD and the full ref of
    // HEAD. The branch is the ref without refs/heads/, here main; a detached HEAD gives just HEAD
    // instead.
    const std::string found = "/w\n0123456789abcdef0123456789abcdef01234567\nrefs/heads/main";
    const std::string top_query = "rev-parse --show-toplevel HEAD";
    struct Case {
        const char* name;
        // An unused answer is no failure, an unanswered query is. On a branch with no commit the
        // first query exits with 128, so a second one asks for the top without HEAD.
        std::vector<Answer> answers;
        std::optional<PullError::Kind> kind;  // nothing: the target is found
        // True where the error carries git's own error, as with a timeout or a missing git; false
        // where prepare_pull draws its own conclusion from an exit code or the output.
        bool from_git;
    };
    const Case cases[] = {
        {"found", {{top_query, ok(found)}, {"config", ok("https://example.invalid/r.git")}}, std::nullopt, false},
        {"git out of time", {{top_query, timeout()}, {"config", ok("u")}}, Timeout, true},
        {"no git to start", {{top_query, missing()}, {"config", missing()}}, GitMissing, true},
        {"no worktree",
         {{top_query, exits(128)}, {"rev-parse --show-toplevel", exits(128)}, {"config", exits(1)}},
         NotAWorktree, false},
        {"the unborn branch's top out of time",
         {{top_query, exits(128)}, {"rev-parse --show-toplevel", timeout()}, {"config", ok("u")}}, Timeout, true},
        {"no origin", {{top_query, ok(found)}, {"config", exits(1)}}, NoOrigin, false},
        {"origin's address out of time", {{top_query, ok(found)}, {"config", timeout()}}, Timeout, true},
        {"a detached HEAD",
         {{top_query, ok("/w\n0123456789abcdef0123456789abcdef01234567\nHEAD")}, {"config", ok("u")}},
         DetachedHead, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = kiv::prepare_pull(dir, std::nullopt, 30s, true, runner(c.answers));
        if (!c.kind) {
            ASSERT_TRUE(target) << target.error().message;
            EXPECT_EQ(target->top, fs::path("/w"));
            EXPECT_EQ(target->branch, "main");
            EXPECT_EQ(target->origin_url, "https://example.invalid/r.git");
            continue;
        }
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error().kind, *c.kind);
        EXPECT_EQ(target.error().step, kiv::PullStep::Check);
        EXPECT_EQ(target.error().git.has_value(), c.from_git);
    }
}

TEST_F(WorktreeQueries, TheOtherQueriesGoThroughTheRunnerToo) {
    EXPECT_EQ(kiv::origin_url(dir, 30s, runner({{"config", timeout()}})), std::nullopt);
    EXPECT_EQ(kiv::origin_url(dir, 30s, runner({{"config", ok("u")}})), "u");

    const auto top = kiv::find_worktree_top(dir, 30s, runner({{"rev-parse", missing()}}));
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().kind, PullError::Kind::GitMissing);

    const auto changed = kiv::newest_change(dir, 30s, runner({{"status", timeout()}}));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, PullError::Kind::Timeout);
    const auto none = kiv::newest_change(dir, 30s, runner({{"status", ok("")}}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    // An entry made before the pull's moves down one place.
    kiv::PullReport report;
    report.stashed = "bbb";
    report.stashed_as = "stash@{0}";
    // The entry is looked up by commit id: bbb is the second line, counted from 0, so stash@{0}
    // becomes stash@{1}.
    kiv::name_stash_entries(dir, report, 30s, runner({{"stash list", ok("aaa\nbbb\nccc")}}));
    EXPECT_EQ(report.stashed_as, "stash@{1}");
    // A list that cannot be had leaves the name given when it was made.
    report.stashed_as = "stash@{0}";
    kiv::name_stash_entries(dir, report, 30s, runner({{"stash list", timeout()}}));
    EXPECT_EQ(report.stashed_as, "stash@{0}");

    report.arrived = 0;
    const kiv::PullTarget target{dir, "main", "main", std::nullopt, "u"};
    const auto summary = kiv::summarize(
        target, report, 30s,
        runner({{"stash show", ok("a.txt\nb.txt")}, {"stash list", ok("bbb")}}));
    EXPECT_EQ(summary.stashed_names, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(summary.stash_name, "stash@{0}");
    // The format prints one commit id per line and nothing else, so a line's number is the entry's
    // place. That this is the last command shows that the stash is listed after its files.
    EXPECT_EQ(asked.back(), "stash list --format=%H");
}

}  // namespace
