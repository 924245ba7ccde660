// The engine on POSIX against real git: stashes, conflicts, linked worktrees,
// locks left by a killed git, slow fetches, and a remote that answers 404.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <kiv/text/text.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/sync.hpp>
#include <kiv/sync/worktree.hpp>
#include "common/test_support.hpp"
#include "unit/printers.hpp"
#include "unit/home_fixtures.hpp"
#include "unit/posix/http_server.hpp"
#include "unit/real_git.hpp"
#include "sync/policy/outcome.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::SyncSettings;
using kiv::SyncState;
using namespace kiv::test;

// Leaves a real rebase stopped in `repo`: an exec step that fails.
void stop_a_rebase(const fs::path& repo) {
    ASSERT_NE(git_output(repo, {"rebase", "-x", "false", "--root"}).status, 0);
}

TEST_F(RealGit, DirtyWorktreeIsStashedAndTheStashKept) {
    write_file(worktree / "seed.txt", "local edit\n");
    write_file(worktree / "untracked.txt", "new\n");
    push_change("seed v2\n");
    ASSERT_TRUE(kiv::pull_branch(branch, worktree));
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "seed v2\n");
    EXPECT_FALSE(fs::exists(worktree / "untracked.txt"));
    const std::string stashed = git_stdout(worktree, {"stash", "show", "--include-untracked", "--name-only"});
    EXPECT_NE(stashed.find("seed.txt"), std::string::npos);
    EXPECT_NE(stashed.find("untracked.txt"), std::string::npos);
}

TEST_F(RealGit, FetchFailureIsRecordedAndOtherMembersKept) {
    fs::create_directories(settings.parent_path());
    write_file(settings, R"({"theme": "dark", "sync": {"consecutive_failures": 2}})");
    const auto r = kiv::pull_branch("no-such-branch", worktree);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<GitRunError::Nonzero>(r.error().kind));
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 3u);
    ASSERT_TRUE(s.last_failure_reason);
    EXPECT_NE(s.last_failure_reason->find("no-such-branch"), std::string::npos);
    EXPECT_NE(read_file(settings).find(R"("theme": "dark")"), std::string::npos);
}

TEST_F(RealGit, ConflictIsRecordedAndAbortedByTheNextCall) {
    // Deleting a file the remote changed is a conflict "-X theirs" cannot settle.
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("seed v2\n");

    const auto first = kiv::pull_branch(branch, worktree);
    ASSERT_FALSE(first);
    EXPECT_TRUE(std::holds_alternative<GitRunError::Nonzero>(first.error().kind));
    EXPECT_TRUE(fs::exists(worktree / ".git" / "rebase-merge") ||
                fs::exists(worktree / ".git" / "rebase-apply"));
    SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    ASSERT_TRUE(s.last_failure_reason && s.last_failure_ts);
    EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: "));
    EXPECT_EQ(s.next_retry_after_ts, kiv::next_retry_time(*s.last_failure_ts, 60s));
    EXPECT_EQ(s.state, SyncState::Unset);

    EXPECT_FALSE(kiv::pull_branch(branch, worktree));
    s = kiv::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, 1u);
    EXPECT_EQ(s.consecutive_failures, 2u);
    EXPECT_EQ(s.next_retry_after_ts, kiv::next_retry_time(*s.last_failure_ts, 300s));
}

TEST_F(RealGit, LinkedWorktreeInTheMiddleOfARebaseIsRecovered) {
    const fs::path linked = tmp.path() / "linked";
    git_ok(worktree, {"worktree", "add", "-q", "-b", "side", linked.string()});
    stop_a_rebase(linked);
    EXPECT_TRUE(kiv::linked_rebase_in_progress(linked));
    write_file(linked / ".git", "gitdir: ../worktree/.git/worktrees/linked\n");
    EXPECT_TRUE(kiv::linked_rebase_in_progress(linked));
    EXPECT_EQ(kiv::recover_interrupted_rebase(linked), true);
    EXPECT_FALSE(kiv::linked_rebase_in_progress(linked));
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 1u);
}

TEST_F(RealGit, InjectedBranchNamesRunNothing) {
    git_ok(worktree, {"branch", "work"});
    commit_file(worktree, "local.txt", "mine\n", "local work");
    git_ok(worktree, {"branch", "-f", "work", "HEAD"});
    const std::string work_before = git_stdout(worktree, {"rev-parse", "work"});
    const fs::path pwned = tmp.path() / "pwned";
    for (const std::string& branch_name :
         {"--upload-pack=touch " + pwned.string(), "+refs/heads/" + branch + ":refs/heads/work"}) {
        SCOPED_TRACE(branch_name);
        EXPECT_FALSE(kiv::pull_branch(branch_name, worktree));
    }
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "work"}), work_before);
    EXPECT_FALSE(fs::exists(settings));
}

class RealGitConflict : public RealGit {
protected:
    // A local delete of a file the remote changed: a conflict "-X theirs"
    // cannot settle, so the first pull stops in the middle of its rebase,
    // before the later local commit that adds other.txt is replayed.
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        git_ok(worktree, {"rm", "-q", "seed.txt"});
        git_ok(worktree, {"commit", "-q", "-m", "delete"});
        commit_file(worktree, "other.txt", "other\n", "other file");
        push_change("seed v2\n");
        ASSERT_FALSE(kiv::pull_branch(branch, worktree));
        ASSERT_TRUE(fs::exists(worktree / ".git" / "rebase-merge") ||
                    fs::exists(worktree / ".git" / "rebase-apply"));
        ASSERT_FALSE(fs::exists(worktree / "other.txt"));
        // What the person does next: resolve by hand, and write other.txt,
        // which is untracked now and stands in the way of the abort.
        write_file(worktree / "seed.txt", "resolved by hand\n");
        write_file(worktree / "other.txt", "edited during the rebase\n");
    }
};

TEST_F(RealGitConflict, WorkDoneDuringAStoppedRebaseIsKeptBeforeTheAbort) {
    const auto again = kiv::pull_branch(branch, worktree);
    ASSERT_FALSE(again);  // the same conflict again, not a failed abort
    EXPECT_EQ(kiv::diagnostic(again.error()).find("would be overwritten"), std::string::npos)
        << kiv::diagnostic(again.error());
    const std::string kept = stash_text(worktree);
    EXPECT_NE(kept.find("resolved by hand"), std::string::npos) << kept;
    EXPECT_NE(kept.find("edited during the rebase"), std::string::npos) << kept;
    EXPECT_NE(git_stdout(worktree, {"stash", "list"}).find(kiv::kept_before_abort_message),
              std::string::npos);
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 1u);
    EXPECT_FALSE(fs::exists(worktree / ".git" / "kiv-kept-index"));
}

TEST_F(RealGitConflict, WhenKeepingFailsNothingIsAborted) {
    const ScopedEnv real("FAKE_GIT_REAL", kiv::test::real_git().string());
    const kiv::test::FakeGitOnPath fake;
    const ScopedEnv reject("FAKE_GIT_REJECT", "-u");  // the staging step fails
    const std::string status_before = git_stdout(worktree, {"status", "--porcelain"});
    const auto r = kiv::pull_branch(branch, worktree);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(worktree / ".git" / "rebase-merge") ||
                fs::exists(worktree / ".git" / "rebase-apply"));
    EXPECT_EQ(read_file(worktree / "seed.txt"), "resolved by hand\n");
    EXPECT_EQ(read_file(worktree / "other.txt"), "edited during the rebase\n");
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), status_before);
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 0u);
    EXPECT_EQ(read_file(fake.log()).find("--abort"), std::string::npos);
}

TEST_F(RealGit, AFolderInsideAWorktreeIsRefusedAndNothingTouched) {
    const fs::path folder = worktree / "notes" / "inner";
    fs::create_directories(folder);
    write_file(folder / "draft.txt", "untracked draft\n");
    write_file(worktree / "seed.txt", "local edit\n");
    const auto r = kiv::pull_branch(branch, worktree / "notes");
    ASSERT_FALSE(r);
    const auto* nz = std::get_if<GitRunError::Nonzero>(&r.error().kind);
    ASSERT_NE(nz, nullptr);
    EXPECT_NE(nz->stderr_text.find("not the top level of a git worktree"), std::string::npos);
    EXPECT_EQ(read_file(folder / "draft.txt"), "untracked draft\n");
    EXPECT_EQ(read_file(worktree / "seed.txt"), "local edit\n");
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(RealGit, GitEnvironmentOfAHookDoesNotRedirectThePull) {
    write_file(worktree / "mine.txt", "untracked in the worktree\n");
    write_file(seeder / "theirs.txt", "untracked in the other repository\n");
    push_change("seed v2\n");
    {
        // As inside a git hook of the other repository.
        const ScopedEnv git_dir("GIT_DIR", (seeder / ".git").string());
        const ScopedEnv work_tree("GIT_WORK_TREE", seeder.string());
        const ScopedEnv index("GIT_INDEX_FILE", (seeder / ".git" / "index").string());
        ASSERT_TRUE(kiv::pull_branch(branch, worktree));
    }
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "seed v2\n");
    EXPECT_TRUE(fs::exists(seeder / "theirs.txt"));
    EXPECT_NE(stash_text(worktree).find("untracked in the worktree"), std::string::npos);
}

TEST_F(RealGit, LinkedWorktreeWithAGitDirectoryPathThatIsNotUtf8IsRecovered) {
    // The main repository lives under a folder whose name is not UTF-8, so
    // the linked worktree's ".git" file names it in those bytes.
    const fs::path odd = tmp.path() / "caf\xE9";
    const fs::path main_repo = odd / "repo";
    fs::create_directories(odd);
    ASSERT_EQ(kiv::test::run_program({"git", "clone", "-q", remote.string(), main_repo.string()}).status, 0);
    // Its own identity, as every repository a test makes: git may not guess one.
    for (const auto& [name, value] : {std::pair{"user.email", std::string(test_email)},
                                      std::pair{"user.name", std::string("kiv-test")}})
        ASSERT_EQ(kiv::test::run_program({"git", "-C", main_repo.string(), "config", name, value}).status, 0);
    const fs::path linked = tmp.path() / "linked";
    ASSERT_EQ(kiv::test::run_program({"git", "-C", main_repo.string(), "worktree", "add", "-q",
                                         "-b", "side", linked.string()}).status, 0);
    ASSERT_FALSE(kiv::is_valid_utf8(read_file(linked / ".git")));
    stop_a_rebase(linked);
    EXPECT_TRUE(kiv::linked_rebase_in_progress(linked));
    EXPECT_EQ(kiv::recover_interrupted_rebase(linked), true);
    EXPECT_FALSE(kiv::linked_rebase_in_progress(linked));
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 1u);
}

// Ref updates the hook below holds, as awk conditions on "old new ref".
constexpr const char* fetch_updates = "$3 ~ /^refs\\/remotes\\//";
constexpr const char* rebase_moves_head = "$3 == \"HEAD\" && $1 != $2";

// A reference-transaction hook that sleeps while git holds its ref locks,
// when one of the updates matches `condition`. It ignores SIGTERM: a hook
// that died of it would make git give up the transaction and remove its
// locks itself, and only a git that a SIGKILL ends would show what is left.
void hold_ref_locks(const fs::path& repo, std::string_view condition, std::string_view seconds) {
    const fs::path hook = repo / ".git" / "hooks" / "reference-transaction";
    // The hook's own PATH: a test may have put only a fake git on the pull's.
    write_file(hook, "#!/bin/sh\nPATH=/usr/bin:/bin\n[ \"$1\" = prepared ] || exit 0\nif awk '" +
                         std::string(condition) + " {f = 1} END {exit !f}'; then trap '' TERM; sleep " +
                         std::string(seconds) + "; fi\nexit 0\n");
    fs::permissions(hook, fs::perms::owner_all);
}

std::vector<fs::path> lock_files(const fs::path& git_dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(git_dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".lock") || name.starts_with("tmp_pack_")) found.push_back(e.path());
    }
    return found;
}

struct KillCase {
    const char* name;
    const char* condition;      // which ref update the hook holds
    bool git_handles_sigterm;   // false: a git that only a SIGKILL ends
};

TEST_F(RealGit, GitEndedAtItsLimitLeavesNoLocksAndLosesNothing) {
    const KillCase cases[] = {
        {"fetch", fetch_updates, true},
        {"fetch, SIGKILL only", fetch_updates, false},
        {"rebase", rebase_moves_head, true},
        {"rebase, SIGKILL only", rebase_moves_head, false},
    };
    commit_file(worktree, "local.txt", "local work\n", "local commit");
    const ScopedEnv real("FAKE_GIT_REAL", kiv::test::real_git().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uncommitted = std::string("uncommitted before ") + c.name;
        write_file(worktree / "notes.txt", uncommitted + "\n");
        push_change(std::string("remote ") + c.name + "\n");
        hold_ref_locks(worktree, c.condition, "30");
        std::optional<kiv::test::FakeGitOnPath> fake;
        std::optional<ScopedEnv> block;
        if (!c.git_handles_sigterm) {
            fake.emplace();
            block.emplace("FAKE_GIT_BLOCK_TERM", "1");
        }
        const kiv::PullOptions quick{.command_limit = 2s, .fetch_limit = 1s, .max_fetch_limit = 1s};
        const auto r = kiv::pull_branch(branch, worktree, quick);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
        EXPECT_EQ(lock_files(worktree / ".git"), std::vector<fs::path>{});
        block.reset();
        fake.reset();
        fs::remove(worktree / ".git" / "hooks" / "reference-transaction");

        const auto next = kiv::pull_branch(branch, worktree);
        ASSERT_TRUE(next) << kiv::diagnostic(next.error());
        EXPECT_EQ(read_normalized(worktree / "seed.txt"), std::string("remote ") + c.name + "\n");
        EXPECT_EQ(read_normalized(worktree / "local.txt"), "local work\n");
        EXPECT_NE(stash_text(worktree).find(uncommitted), std::string::npos);
    }
}

TEST_F(RealGit, ALockOlderThanTheRunIsKeptAndNamed) {
    const fs::path old_lock = worktree / ".git" / "index.lock";
    write_file(old_lock, "");  // a git of the person's own, still at work
    push_change("seed v2\n");
    hold_ref_locks(worktree, fetch_updates, "30");
    const ScopedEnv real("FAKE_GIT_REAL", kiv::test::real_git().string());
    const kiv::test::FakeGitOnPath fake;
    const ScopedEnv block("FAKE_GIT_BLOCK_TERM", "1");
    const auto r = kiv::pull_branch(branch, worktree, {.fetch_limit = 1s, .max_fetch_limit = 1s});
    EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::Timeout{}}));
    EXPECT_EQ(lock_files(worktree / ".git"), std::vector<fs::path>{old_lock});

    fs::remove(worktree / ".git" / "hooks" / "reference-transaction");
    const auto blocked = kiv::pull_branch(branch, worktree);
    ASSERT_FALSE(blocked);
    const auto reason = kiv::load_sync_settings().last_failure_reason;
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("index.lock"), std::string::npos) << *reason;
}

TEST_F(RealGit, AFetchThatNeedsLongerGetsLongerUntilItFinishes) {
    push_change("seed v2\n");
    hold_ref_locks(worktree, fetch_updates, "1");
    const kiv::PullOptions growing{.fetch_limit = 250ms, .max_fetch_limit = 10s};
    int attempts = 0;
    std::expected<void, GitRunError> r;
    do {
        r = kiv::pull_branch(branch, worktree, growing);
        ++attempts;
        if (!r) {
            EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
        }
    } while (!r && attempts < 8);
    ASSERT_TRUE(r) << "no fetch finished in " << attempts << " attempts";
    EXPECT_GE(attempts, 3);  // 250 ms and 500 ms are too short for the hook's second
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "seed v2\n");
    // After a success the next fetch starts from the caller's limit again.
    EXPECT_FALSE(fs::exists(worktree / ".git" / "kiv-fetch-limit"));
}

TEST_F(RealGit, ARemoteThatAnswers404SetsTheFailingState) {
    if (!fs::exists(fs::path(git_stdout(worktree, {"--exec-path"})) / "git-remote-http"))
        GTEST_SKIP() << "git has no HTTP transport";
    // Only the loopback server may answer: no proxy from the environment.
    const ScopedEnv p1("http_proxy", std::nullopt), p2("HTTP_PROXY", std::nullopt),
        p3("all_proxy", std::nullopt), p4("ALL_PROXY", std::nullopt);
    const HttpServer server;
    git_ok(worktree, {"remote", "set-url", "origin", server.url()});
    const auto r = kiv::pull_branch(branch, worktree);
    ASSERT_FALSE(r);
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Failing);
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    EXPECT_EQ(s.consecutive_failures, 0u);
}

// An origin that wants a password, and a prompt program of the person's
// that waits for them: neither the watch's pull nor the person's starts the
// prompt; each fails at once and says why, where the watch used to wait out
// its time limit on every tick, and kiv pull at a terminal for 30 s, and
// then blame the network.
TEST_F(RealGit, NoPullStartsACredentialPrompt) {
    if (!fs::exists(fs::path(git_stdout(worktree, {"--exec-path"})) / "git-remote-http"))
        GTEST_SKIP() << "git has no HTTP transport";
    const ScopedEnv p1("http_proxy", std::nullopt), p2("HTTP_PROXY", std::nullopt),
        p3("all_proxy", std::nullopt), p4("ALL_PROXY", std::nullopt);
    const HttpServer server("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    git_ok(worktree, {"remote", "set-url", "origin", server.url()});
    const fs::path asked = tmp.path() / "prompt-started";
    const fs::path prompt = tmp.path() / "prompt";
    write_file(prompt, "#!/bin/sh\ntouch '" + asked.string() + "'\nsleep 20\necho secret\n");
    fs::permissions(prompt, fs::perms::owner_all);
    git_ok(worktree, {"config", "core.askPass", prompt.string()});
    const struct {
        const char* name;
        kiv::PullOptions options;
    } pulls[] = {{"watch", kiv::unattended_pull_options(std::chrono::seconds(1))},
                 {"kiv pull", kiv::person_pull_options()}};
    for (const auto& [name, pull_options] : pulls)
        for (const char* variable : {"GIT_ASKPASS", "SSH_ASKPASS"}) {
            SCOPED_TRACE(std::string(name) + ", " + variable);
            const ScopedEnv askpass(variable, prompt.string());
            auto options = pull_options;
            options.fetch_limit = std::chrono::seconds(10);
            const auto r = kiv::pull({worktree, branch, options});
            ASSERT_FALSE(r);
            EXPECT_FALSE(fs::exists(asked));
            EXPECT_EQ(kiv::describe_failure(r.error(), {worktree, branch, server.url()}).headline,
                      "origin (" + server.url() + ") asked for credentials, and kiv starts no prompt for them");
        }
}

// An ssh origin whose server takes no key of the agent's: ssh may not start
// its prompt program either, and its refusal is told as origin asking for
// credentials. The ssh here is the person's own (GIT_SSH_COMMAND): it says
// whether it was allowed a prompt program, as a real ssh would use one.
TEST_F(RealGit, AnSshOriginThatRefusesTheKeyIsToldAsCredentials) {
    const fs::path ssh = tmp.path() / "ssh";
    const fs::path told = tmp.path() / "ssh-env";
    write_file(ssh, "#!/bin/sh\necho \"require=$SSH_ASKPASS_REQUIRE askpass=$SSH_ASKPASS\" >>'" + told.string() +
                        "'\necho 'git@127.0.0.1: Permission denied (publickey).' >&2\nexit 255\n");
    fs::permissions(ssh, fs::perms::owner_all);
    const ScopedEnv command("GIT_SSH_COMMAND", ssh.string());
    const ScopedEnv require("SSH_ASKPASS_REQUIRE", "force");
    const ScopedEnv askpass("SSH_ASKPASS", "/bin/true");
    git_ok(worktree, {"remote", "set-url", "origin", "ssh://git@127.0.0.1/notes.git"});
    for (kiv::PullOptions options : {kiv::unattended_pull_options(std::chrono::seconds(1)), kiv::person_pull_options()}) {
        fs::remove(told);
        options.fetch_limit = std::chrono::seconds(10);
        const auto r = kiv::pull({worktree, branch, options});
        ASSERT_FALSE(r);
        EXPECT_EQ(read_file(told), "require=never askpass=\n");
        EXPECT_EQ(kiv::describe_failure(r.error(), {worktree, branch, std::nullopt}).headline,
                  "origin asked for credentials, and kiv starts no prompt for them");
    }
}

}  // namespace
