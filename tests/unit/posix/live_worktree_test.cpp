// Pulls of a worktree that a person is working in at the same moment, with
// real git on both sides: a commit whose hook runs while the pull's fetch is
// killed, a branch switched during the fetch, the person's own rebase, git
// am, merge, cherry-pick, revert and bisect, commits made during a stopped
// rebase, an abort behind a slow checkout filter, kiv's home inside the
// worktree, a branch with no commit yet and a repository with no identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <thread>

#include "common/test_support.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/sync.hpp>
#include <kiv/sync/worktree.hpp>
#include "unit/printers.hpp"
#include "unit/real_git.hpp"
#include "sync/policy/outcome.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::PullError;
using kiv::PullStep;
using namespace kiv::test;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// fs::permissions replaces the mode by default, so the owner alone may read, write and run the
// file. Without the execute bit git would skip a hook written here.
void make_executable(const fs::path& file, std::string_view text) {
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_all);
}

// Polls every 10 ms and gives up in silence after 20 s. A thread that waits here therefore always
// ends and can be joined; if the file never came, the caller goes on and the checks after the join
// have to notice.
void wait_for(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

// A git the person runs, started from a shell as a terminal would start it,
// so that it is no child of the pulling process.
class PersonsGit {
public:
    // The status file is how git's exit code gets back: the shell ends with the echo, so its own
    // exit code would be that of echo and not of git.
    PersonsGit(const fs::path& repo, const std::vector<std::string>& args, const fs::path& status)
        : status_(status) {
        // After -c and the script, sh takes the next argument as $0 and the rest as $@. The
        // repository and git's arguments so arrive as whole words, spaces included, with no
        // quoting. The status path is pasted into the script between single quotes and must hold
        // none itself.
        std::vector<std::string> argv{"sh", "-c", "git -C \"$0\" \"$@\"; echo $? > '" + status.string() + "'",
                                      repo.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = kiv::detail::Process::spawn(argv, {});
        if (p) process_.emplace(std::move(*p));
    }
    // Reads the output to its end first, so that a full pipe cannot block the shell, then waits
    // for its exit; only then is the status file complete. Gives -1 when the shell never started,
    // when no status was written, and on a second call, since the first one empties process_.
    int wait() {
        if (!process_) return -1;
        (void)process_->communicate({}, kiv::detail::until_end_of_file);
        (void)process_->wait_exited();
        process_->reap();
        process_.reset();
        const std::string status = read_file(status_);
        return status.empty() ? -1 : std::stoi(status);
    }

private:
    fs::path status_;
    std::optional<kiv::detail::Process> process_;
};

// One string to compare before and after a pull that must change nothing. The raw bytes of the
// index make it stricter than git status: staged resolutions, conflict stages and even a rewrite
// that only renewed cached file times would show. The repository's .git must be a folder, as it is
// in a clone.
std::string state_of(const fs::path& repo) {
    return git_stdout(repo, {"rev-parse", "HEAD"}) + "|" +
           git_stdout(repo, {"status", "--porcelain", "--untracked-files=all"}) + "|" +
           git_stdout(repo, {"stash", "list"}) + "|" +
           git_stdout(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "|" +
           read_file(repo / ".git" / "index");
}

// The fetch is killed after 2 s, while the commit's hook sleeps for 4 s, so the person's
// index.lock is there when the pull cleans up after its own git. Were that lock removed, the
// commit could not finish and its status would not be 0.
TEST_F(RealGit, APersonsCommitDuringAKilledFetchKeepsItsLock) {
    push_change("seed v2\n");
    const fs::path started = tmp.path() / "fetch-started";
    // The touched file tells the other thread that the fetch is under way. Sleeping 30 s against a
    // limit of 2 s leaves the kill as the only way for this fetch to end.
    before_origin_answers(worktree, "touch '" + started.string() + "'; sleep 30");
    // The hook runs while git holds the index lock, as long as the fetch waits.
    make_executable(worktree / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nsleep 4\n");
    // Filled on the other thread and read here only after the join, so the two never use it at
    // once. It stays empty if that thread did not get as far as starting git.
    std::optional<PersonsGit> person;
    std::thread at_work([&] {
        wait_for(started);  // the pull has stashed and is fetching
        // Written after the pull has stashed, so the change is in no stash entry and the person's
        // commit is what has to keep it.
        write_file(worktree / "seed.txt", "the person's change\n");
        person.emplace(worktree, std::vector<std::string>{"commit", "-qam", "by hand"},
                       tmp.path() / "commit-status");
    });
    const auto r = kiv::pull_branch(branch, worktree, {.fetch_limit = 2s, .max_fetch_limit = 2s});
    at_work.join();
    EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::Timeout{}}));
    ASSERT_TRUE(person);
    EXPECT_EQ(person->wait(), 0);
    EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%s"}), "by hand");
    // Reads the file out of the commit and not from the folder, so it proves that the change was
    // committed.
    EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:seed.txt"}), "the person's change");
}

// A linked worktree has its index, and the lock for it, in a folder of its own below the main
// .git. After a killed fetch in the linked one, a lock at .git/index.lock belongs to someone else
// and has to stay.
TEST_F(RealGit, ALinkedWorktreesPullLeavesTheMainWorktreesFilesAlone) {
    const fs::path linked = tmp.path() / "linked";
    // Git refuses to check out one branch in two worktrees, so the linked one gets a new branch,
    // side, and pulls origin's branch into that.
    git_ok(worktree, {"worktree", "add", "-q", "-b", "side", linked.string()});
    push_change("seed v2\n");
    const fs::path started = tmp.path() / "fetch-started";
    before_origin_answers(worktree, "touch '" + started.string() + "'; sleep 30");
    const fs::path main_lock = worktree / ".git" / "index.lock";
    std::thread at_work([&] {
        wait_for(started);
        // An empty file is enough to stand for a lock, because git goes by its existence and not
        // by its content.
        write_file(main_lock, "");  // the main worktree's own git, at work
    });
    const auto r = kiv::pull_branch(branch, linked, {.fetch_limit = 1s, .max_fetch_limit = 1s});
    at_work.join();
    EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::Timeout{}}));
    EXPECT_TRUE(fs::exists(main_lock));
}

// Two local commits that each change a file origin deletes: the pull's
// rebase stops on the first.
class StoppedPullRebase : public RealGit {
protected:
    // Leaves the worktree with HEAD detached on origin's "gone" commit, "mine a" stopped on a
    // conflict and "mine b" still to come, while the branch itself points at "mine b" as before.
    void SetUp() override {
        RealGit::SetUp();
        // A skip raised in the base's SetUp only returns to this point, so it has to be asked for
        // before anything uses the repositories.
        if (IsSkipped()) return;
        for (const char* file : {"a.txt", "b.txt"}) commit_file(seeder, file, "old\n", file);
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "origin", branch});
        commit_file(worktree, "a.txt", "mine a\n", "mine a");
        commit_file(worktree, "b.txt", "mine b\n", "mine b");
        // Origin deletes what the local commits change. Git cannot settle a change against a
        // deletion by itself, so each of the two replays is sure to stop.
        git_ok(seeder, {"rm", "-q", "a.txt", "b.txt"});
        git_ok(seeder, {"commit", "-q", "-m", "gone"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        const auto first = kiv::pull({worktree, branch, {}});
        // A fatal failure in SetUp keeps the test body from running, so the tests below can rely
        // on the rebase really standing stopped.
        ASSERT_FALSE(first);
        ASSERT_EQ(first.error().kind, PullError::Kind::Conflict);
        ASSERT_TRUE(fs::exists(worktree / ".git" / "rebase-merge"));
    }
};

// The branch still points at the old commits, so once the next pull aborts this rebase, no branch
// would lead to the two resolutions. The test asks for a ref that holds the detached HEAD and for
// both files in it.
TEST_F(StoppedPullRebase, CommitsMadeDuringItAreKeptBeforeTheAbort) {
    // The person resolves the first stop and goes on, then resolves the
    // second and commits it by hand: both live on the rebase's detached HEAD.
    write_file(worktree / "a.txt", "resolved a\n");
    git_ok(worktree, {"add", "a.txt"});
    (void)git_output(worktree, {"-c", "core.editor=true", "rebase", "--continue"});
    // The exit status of --continue is dropped because it is expected to fail: it commits the
    // first resolution and stops again on b.txt. The folder still being there shows that the
    // rebase did not run to its end.
    ASSERT_TRUE(fs::exists(worktree / ".git" / "rebase-merge"));
    write_file(worktree / "b.txt", "resolved b\n");
    git_ok(worktree, {"add", "b.txt"});
    // A plain commit, not --continue: the rebase stays open with a finished commit on top, which
    // is the work an abort would leave behind.
    git_ok(worktree, {"commit", "-q", "-m", "resolved b"});

    const auto again = kiv::pull({worktree, branch, {}});
    // Aborting puts the old commits back, and they meet the same deletions again. The pull
    // therefore fails a second time, and what it did on the way is read from the error.
    ASSERT_FALSE(again);
    const auto& kept = again.error().done.kept_commits;
    ASSERT_TRUE(kept) << "no ref keeps the resolutions";
    EXPECT_TRUE(kept->starts_with("refs/kiv/kept/")) << *kept;
    EXPECT_EQ(git_stdout(worktree, {"show", *kept + ":a.txt"}), "resolved a");
    EXPECT_EQ(git_stdout(worktree, {"show", *kept + ":b.txt"}), "resolved b");
    EXPECT_TRUE(again.error().done.recovered_rebase);
}

// Here the rebase stopped on its first commit, so HEAD is still origin's tip and holds nothing
// that a person made. A kept ref would be noise, so there must be none.
TEST_F(StoppedPullRebase, ReplaysThatOnlyCopyTheBranchAreNotKept) {
    const auto again = kiv::pull({worktree, branch, {}});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().done.recovered_rebase);
    EXPECT_EQ(again.error().done.kept_commits, std::nullopt);
    EXPECT_EQ(git_stdout(worktree, {"for-each-ref", "refs/kiv/"}), "");
}

// Each round starts a good stopped rebase, takes files out of its state folder, and pulls. The
// pull has to clear the remains, leave the branch where it was, keep the untracked file in the
// stash, and then stop on the usual conflict.
TEST_F(StoppedPullRebase, HalfWrittenStatesAreClearedWithNothingLost) {
    // What a git killed as it starts a rebase leaves: the state folder with
    // some of its files, HEAD detached or not yet.
    const std::string mine = git_stdout(worktree, {"rev-parse", branch});
    const fs::path state = worktree / ".git" / "rebase-merge";
    // The second part of a case lists the files that stay in the folder; the others are deleted.
    // An empty list leaves the folder itself, with nothing in it.
    const std::pair<const char*, std::vector<const char*>> cases[] = {
        {"head-name only", {"head-name"}},
        {"head-name and onto", {"head-name", "onto"}},
        {"nothing yet", {}},
    };
    for (const auto& [name, files] : cases) {
        SCOPED_TRACE(name);
        // Ends the rebase from SetUp in the first round, and in later rounds the one that the last
        // pull of the round before left stopped. Each round so begins on the branch again.
        git_ok(worktree, {"rebase", "--abort"});
        const auto mark = kiv::pull({worktree, branch, {}});  // stops again, marked
        ASSERT_FALSE(mark);
        ASSERT_EQ(mark.error().kind, PullError::Kind::Conflict);
        // The case's name goes into the text, so the search in the stash cannot be satisfied by
        // the entry of an earlier round.
        write_file(worktree / "untracked.txt", std::string("untracked during ") + name + "\n");
        // Only the state folder is thinned out. HEAD stays detached where the rebase had put it,
        // as the pull must find it.
        for (const auto& entry : fs::directory_iterator(state))
            if (std::find(files.begin(), files.end(), entry.path().filename().string()) == files.end())
                fs::remove_all(entry.path());

        const auto next = kiv::pull({worktree, branch, {}});
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().kind, PullError::Kind::Conflict) << ::testing::PrintToString(next.error());
        EXPECT_TRUE(next.error().done.cleared_broken_rebase);
        // The old tip shows that both local commits are still on the branch, though the state that
        // would have led back to it was damaged.
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", branch}), mine);
        EXPECT_TRUE(contains(stash_text(worktree), std::string("untracked during ") + name));
    }
}

TEST_F(RealGit, AnAbortBehindASlowFilterGetsLongerAndKeepsWorkOnce) {
    // Ten files behind a checkout filter that takes 0.2 s each: the abort of
    // the pull's stopped rebase takes two seconds.
    const auto filtered = [](int i) { return std::string("f").append(std::to_string(i)).append(".txt"); };
    for (int i = 0; i < 10; ++i) commit_file(seeder, filtered(i), "old\n", "f");
    // The attribute travels with the commit, but git takes the commands of a filter only from
    // configuration, so the worktree needs its own settings for slow below.
    write_file(seeder / ".gitattributes", "f*.txt filter=slow\n");
    git_ok(seeder, {"add", ".gitattributes"});
    git_ok(seeder, {"commit", "-q", "-m", "filter"});
    git_ok(seeder, {"push", "-q", "origin", branch});
    // Smudge runs when git writes a file into the worktree and clean when it stores one. Only
    // checkouts are slowed, and the commits made here stay quick.
    git_ok(worktree, {"config", "filter.slow.smudge", "sleep 0.2; cat"});
    git_ok(worktree, {"config", "filter.slow.clean", "cat"});
    git_ok(worktree, {"pull", "-q", "origin", branch});
    // Deleting seed.txt is a commit of its own before "mine", so the rebase stops on it first. At
    // that stop the ten files hold "old" and the branch has "mine": the abort must write all ten,
    // 10 times 0.2 s, which is well over the 600 ms it is first given.
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete seed"});
    for (int i = 0; i < 10; ++i) write_file(worktree / filtered(i), "mine\n");
    git_ok(worktree, {"commit", "-q", "-am", "mine"});
    push_change("seed v2\n");
    const kiv::PullOptions options{.abort_limit = 600ms, .max_abort_limit = 20s};
    ASSERT_EQ(kiv::pull({worktree, branch, options}).error().kind, PullError::Kind::Conflict);
    // An untracked file that has to survive the abort. Every attempt below meets it or what became
    // of it, which is why it could end up in the stash more than once.
    write_file(worktree / "notes.txt", "written while it stood stopped\n");

    int timeouts = 0;
    std::expected<kiv::PullReport, PullError> r;
    // Goes on only while the pull fails in its Recover step, and there only a timeout is accepted.
    // Six attempts are the bound; if recovery had not succeeded by then, the Conflict check after
    // the loop would fail.
    for (int attempt = 0; attempt < 6; ++attempt) {
        r = kiv::pull({worktree, branch, options});
        if (r || r.error().step != PullStep::Recover) break;
        EXPECT_EQ(r.error().kind, PullError::Kind::Timeout);
        ++timeouts;
    }
    // With no timeout at all the filter would not have been slow enough, and the single stash
    // entry below would say nothing about repeated attempts.
    EXPECT_GE(timeouts, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PullError::Kind::Conflict);  // recovered, then the same conflict
    EXPECT_TRUE(r.error().done.recovered_rebase);
    const std::string list = git_stdout(worktree, {"stash", "list"});
    // Counts the entries by their message, moving one character past each hit. One is right after
    // any number of timeouts: zero would mean lost work, two that a retry stashed it again.
    std::size_t entries = 0;
    for (std::size_t at = list.find(kiv::kept_before_abort_message); at != std::string::npos;
         at = list.find(kiv::kept_before_abort_message, at + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << list;
    EXPECT_TRUE(contains(stash_text(worktree), "written while it stood stopped"));
}

// What a person may have under way, made with real git.
struct Operation {
    const char* name;
    const char* said;  // a word of the message
    // A plain function pointer, so the lambdas in the table capture nothing. They return void
    // because gtest's ASSERT macros need that, and a failed ASSERT leaves only the lambda, not the
    // test that called it.
    void (*make)(const fs::path& repo, const fs::path& seeder, const std::string& branch);
};

// A local commit to seed.txt and one on origin that the operations bring in.
void diverge(const fs::path& repo, const fs::path& seeder, const std::string& branch) {
    commit_file(repo, "seed.txt", "mine\n", "mine");
    // All rounds share one seeder. The folder name, such as person-1 or person-2, makes the text
    // differ each time; with equal text the second commit would have nothing to record and git
    // would refuse it.
    commit_file(seeder, "seed.txt", "theirs for " + repo.filename().string() + "\n", "theirs");
    git_ok(seeder, {"push", "-q", "origin", branch});
    // Fetches without merging: origin's commit is known in the clone as a remote branch, and each
    // operation brings it in by its own means.
    git_ok(repo, {"fetch", "-q", "origin"});
}

const Operation operations[] = {
    {"their own rebase", "rebase",
     [](const fs::path& repo, const fs::path&, const std::string&) {
         // The command false runs after the first replayed commit and fails, so the rebase stops
         // with no conflict and a clean worktree. With --root it works however short the history
         // is.
         ASSERT_NE(git_output(repo, {"rebase", "-x", "false", "--root"}).status, 0);
     }},
    {"git am stopped on a conflict", "git am",
     [](const fs::path& repo, const fs::path& seeder, const std::string& branch) {
         diverge(repo, seeder, branch);
         const std::string patch = git_stdout(seeder, {"format-patch", "-1", "--stdout"});
         // git_stdout drops the last line break, so it is put back. The patch lies beside the
         // clone, not in it, where it would be an untracked file of the person's.
         write_file(repo / ".." / "theirs.patch", patch + "\n");
         ASSERT_NE(git_output(repo, {"am", (repo / ".." / "theirs.patch").string()}).status, 0);
     }},
    {"a merge resolved but not committed", "merge",
     [](const fs::path& repo, const fs::path& seeder, const std::string& branch) {
         diverge(repo, seeder, branch);
         ASSERT_NE(git_output(repo, {"merge", "-q", "origin/" + branch}).status, 0);
         // Resolved and staged, the merge has no unmerged file left. It shows only in what git
         // itself recorded about it, so a search for conflicts would miss it.
         write_file(repo / "seed.txt", "both\n");
         git_ok(repo, {"add", "seed.txt"});
     }},
    {"a cherry-pick stopped", "cherry-pick",
     [](const fs::path& repo, const fs::path& seeder, const std::string& branch) {
         diverge(repo, seeder, branch);
         ASSERT_NE(git_output(repo, {"cherry-pick", "origin/" + branch}).status, 0);
     }},
    {"a revert stopped", "revert",
     [](const fs::path& repo, const fs::path&, const std::string&) {
         commit_file(repo, "seed.txt", "second\n", "second");
         commit_file(repo, "seed.txt", "third\n", "third");
         // HEAD~1 is "second", and "third" has since changed the same line. Undoing the older one
         // therefore conflicts.
         ASSERT_NE(git_output(repo, {"revert", "--no-edit", "HEAD~1"}).status, 0);
     }},
    {"a bisect", "bisect",
     [](const fs::path& repo, const fs::path&, const std::string&) {
         // With no good or bad commit named yet, git has checked out nothing: HEAD is still on the
         // branch and the files are as they were.
         git_ok(repo, {"bisect", "start"});
     }},
};

// Every operation gets a fresh clone, so none is seen through the remains of another. The pull has
// to refuse, say what is under way and how to leave it, and change nothing in the repository.
TEST_F(RealGit, ThePersonsOwnOperationIsLeftAloneAndNamed) {
    int n = 0;
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        const fs::path repo = tmp.path() / ("person-" + std::to_string(n++));
        clone_repo(remote, repo);
        op.make(repo, seeder, branch);
        // A pull that went ahead would have this file to stash, so it makes a wrong step visible
        // in the comparison.
        write_file(repo / "draft.txt", "untracked draft\n");
        const std::string before = state_of(repo);
        const auto r = kiv::pull({repo, branch, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, PullError::Kind::OperationUnderWay);
        EXPECT_TRUE(contains(r.error().message, op.said)) << r.error().message;
        // Bisect has no --abort and is ended with git bisect reset, hence the second word.
        EXPECT_TRUE(contains(r.error().message, "--abort") || contains(r.error().message, "reset"))
            << r.error().message;
        EXPECT_EQ(state_of(repo), before);
        // The refusal leaves no settings file either, so it was not counted as a failed pull.
        EXPECT_FALSE(fs::exists(settings));
    }
}

// The new branch starts at the same commit, so comparing commit ids would not reveal the switch;
// only the name of the branch does. The local commit gives the pull something it would otherwise
// rebase.
TEST_F(RealGit, ABranchSwitchedDuringTheFetchIsNotRebased) {
    commit_file(worktree, "local.txt", "local\n", "local");
    push_change("seed v2\n");
    const std::string mine = git_stdout(worktree, {"rev-parse", "HEAD"});
    const fs::path started = tmp.path() / "fetch-started";
    // Origin holds back for 2 s and then answers as usual. The switch falls into that time, and
    // the fetch still succeeds, so the pull gets as far as its rebase.
    before_origin_answers(worktree, "touch '" + started.string() + "'; sleep 2");
    std::thread at_work([&] {
        wait_for(started);
        git_ok(worktree, {"checkout", "-q", "-b", "release"});
    });
    const auto r = kiv::pull({worktree, branch, {.head_branch = branch}});
    at_work.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PullError::Kind::BranchChanged);
    EXPECT_EQ(r.error().step, PullStep::Rebase);
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "release"}), mine);
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", branch}), mine);
    EXPECT_FALSE(fs::exists(worktree / ".git" / "rebase-merge"));
    EXPECT_FALSE(fs::exists(settings));

    // Seen before anything runs, the switch stops the pull at once.
    const std::string before = state_of(worktree);
    const auto early = kiv::pull({worktree, branch, {.head_branch = branch}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, PullError::Kind::BranchChanged);
    // The worktree is still on release from the first part. This time the mismatch is found in the
    // Check step, before the fetch, which the unchanged state confirms.
    EXPECT_EQ(early.error().step, PullStep::Check);
    EXPECT_EQ(state_of(worktree), before);
}

// In this setup kiv's own settings are an untracked file of the worktree. A pull that stashed
// every untracked file would take its own memory away.
TEST_F(RealGit, KivsHomeInsideTheWorktreeIsNeverStashed) {
    // A person who keeps ~/.config as a repository, kiv's home among it.
    const ScopedEnv inside("KIV_HOME", (worktree / ".config" / "kiv").string());
    const fs::path own = worktree / ".config" / "kiv" / "settings.json";
    push_change("seed v2\n");
    ASSERT_TRUE(kiv::pull_branch(branch, worktree));
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
    // The count is read back from the settings file between pulls. Had the first failing pull
    // stashed that file, the second would start from nothing and report 1 again, not 2.
    for (std::uint32_t failed = 1; failed <= 2; ++failed) {
        EXPECT_FALSE(kiv::pull_branch("no-such-branch", worktree));
        EXPECT_EQ(kiv::load_sync_settings().consecutive_failures, failed);
    }
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");

    write_file(worktree / "draft.txt", "the person's\n");
    const auto r = kiv::pull({worktree, branch, {}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->stashed);
    // The entry's full list of names must be draft.txt alone, so the person's file is stashed
    // while kiv's files next to it are passed over.
    EXPECT_EQ(git_stdout(worktree, {"stash", "show", "--include-untracked", "--name-only", *r->stashed}),
              "draft.txt");
}

TEST_F(RealGit, ABranchWithNoCommitYetTakesOriginsAndKeepsThePersonsFiles) {
    const fs::path fresh = tmp.path() / "fresh";
    git_ok(tmp.path(), {"init", "-q", fresh.string()});
    git_ok(fresh, {"config", "user.email", std::string(test_email)});
    git_ok(fresh, {"config", "user.name", "kiv-test"});
    // Points HEAD at the branch by name although it has no commit, so the test does not depend on
    // which first branch this git's init would choose.
    git_ok(fresh, {"symbolic-ref", "HEAD", "refs/heads/" + branch});
    git_ok(fresh, {"remote", "add", "origin", remote.string()});
    write_file(fresh / "mine.txt", "the person's own file\n");
    const auto r = kiv::pull({fresh, branch, {}});
    ASSERT_TRUE(r) << ::testing::PrintToString(r.error());
    EXPECT_TRUE(r->checked_out);
    EXPECT_EQ(read_normalized(fresh / "seed.txt"), "seed\n");
    EXPECT_EQ(read_file(fresh / "mine.txt"), "the person's own file\n");
    // The same commit id as the seeder's: the branch took origin's history as it is, with no
    // commit of its own added on top.
    EXPECT_EQ(git_stdout(fresh, {"rev-parse", "HEAD"}), git_stdout(seeder, {"rev-parse", "HEAD"}));
    EXPECT_TRUE(kiv::pull_branch(branch, fresh));  // and from then on, as usual
}

TEST_F(RealGit, NoIdentityToReplayWithIsSaidPlainly) {
    // A machine where git may not guess a name, and a repository with none.
    commit_file(worktree, "local.txt", "local\n", "local");
    push_change("seed v2\n");
    // With useConfigOnly git refuses to make up an identity from the user and host names, which
    // could otherwise let the replay succeed on some machines.
    write_file(tmp.path() / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
    // These three settings shut out the other places an identity could come from: the person's own
    // configuration, the system's, and the EMAIL variable.
    const ScopedEnv global("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").string());
    const ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
    const ScopedEnv email("EMAIL", std::nullopt);
    // Taken away only now, since the local commit above needed an identity to be made. That commit
    // is what the pull then has to replay.
    git_ok(worktree, {"config", "--unset", "user.email"});
    git_ok(worktree, {"config", "--unset", "user.name"});
    write_file(worktree / "seed.txt", "a change\n");
    const auto r = kiv::pull({worktree, branch, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PullError::Kind::NoIdentity);
    EXPECT_TRUE(contains(r.error().message, "user.name")) << r.error().message;
    ASSERT_TRUE(r.error().done.stashed);  // git's stash needs no name of its own
    EXPECT_TRUE(contains(stash_text(worktree), "a change"));
}

// A fetch that runs out of time is blamed on the network only when git
// heard nothing from origin: a push still coming in slowly is said as such.
TEST_F(RealGit, AFetchOutOfTimeBlamesTheNetworkOnlyWhenNothingCame) {
    // Much to receive, and nothing git could squeeze.
    std::mt19937 noise(7);
    std::string large(3 << 20, '\0');
    for (char& c : large) c = static_cast<char>(noise());
    commit_file(seeder, "large.bin", large, "a large file");
    git_ok(seeder, {"push", "-q", "origin", branch});
    struct Case {
        const char* name;
        std::string origin;  // the shell lines in front of git-upload-pack
        const char* hint;
        const char* headline = "git fetch did not finish within 3 s";
    };
    const Case cases[] = {
        {"an origin that never answers", "sleep 30; exec git-upload-pack \"$@\"",
         "origin gave no answer in that time: check the network, and origin's address with"
         " 'git remote get-url origin'"},
        // A trickle: 8 KiB a fifth of a second, for a 3 MiB push, after
        // which origin keeps the connection open and sends nothing more.
        // The limit is on silence: the trickle itself is never cut.
        {"a slow transfer that then goes quiet",
         "git-upload-pack \"$@\" | while dd bs=8192 count=1 status=none; do sleep 0.2; done",
         "the transfer stalled: check the network; what arrived so far is fetched again next time",
         "origin sent nothing for 3 s part way through git fetch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = tmp.path() / "upload-pack.sh";
        write_file(script, "#!/bin/sh\n" + c.origin + "\n");
        fs::permissions(script, fs::perms::owner_all);
        git_ok(worktree, {"config", "remote.origin.uploadpack", script.string()});
        kiv::PullOptions options = kiv::person_pull_options();
        options.fetch_limit = options.max_fetch_limit = 3s;
        const auto r = kiv::pull({worktree, branch, options});
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind, PullError::Kind::Timeout);
        const kiv::PersonMessage m = kiv::describe_failure(r.error(), {worktree, branch, std::nullopt});
        EXPECT_EQ(m.headline, c.headline);
        EXPECT_EQ(m.hints, std::vector<std::string>{c.hint});
    }
}

}  // namespace
