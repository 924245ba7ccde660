#include <gtest/gtest.h>

#include "sync/sync.hpp"
#include "common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::SyncSettings;
using kiv::SyncState;
using kiv::testing::read_file;
using kiv::testing::ScopedEnv;
using kiv::testing::write_file;
using namespace kiv::test;
using GitResult = std::expected<std::string, GitRunError>;

constexpr const char* now = "2026-01-31T23:59:30Z";

GitResult nonzero(std::string text) {
    return std::unexpected(GitRunError{GitRunError::Nonzero{std::move(text)}});
}

TEST(RetryDelay, FollowsTheSchedule) {
    const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
        {0, 60s}, {1, 300s}, {2, 900s}, {3, 3600s}, {4, 21600s}, {5, 86400s}, {99, 86400s},
        {4294967294u, 86400s}};
    for (const auto& [step, delay] : cases) {
        SCOPED_TRACE(step);
        EXPECT_EQ(kiv::retry_delay(step), delay);
    }
}

TEST(IsRemote404, CountsOnlyGitsOwnWordingOfAMissingRemote) {
    const std::pair<const char*, bool> cases[] = {
        {"fatal: unable to access 'https://h/r.git/': The requested URL returned error: 404\n", true},
        {"remote: Repository not found.\nfatal: repository 'https://h/r.git/' not found\n", true},
        {"ERROR: Repository not found.\n", true},
        {"remote: Repository unavailable\n", true},
        // A rebase's own errors name files, subjects and ids: not a missing remote.
        {"CONFLICT (modify/delete): 404.html deleted in HEAD\n", false},
        {"error: could not apply 4041a2b... fix 404 page\n", false},
        {"repository not found\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(kiv::is_remote_404(text), expected);
    }
}

struct OutcomeCase {
    const char* name;
    SyncSettings before;
    GitResult result;
    SyncSettings after;
};

SyncSettings with(auto change) {
    SyncSettings s;
    change(s);
    return s;
}

TEST(ApplyPullOutcome, UpdatesTheBookkeeping) {
    const SyncSettings three_failures = with([](SyncSettings& s) {
        s.consecutive_failures = 3;
        s.last_failure_ts = "2026-01-01T00:00:00Z";
        s.last_failure_reason = "timeout";
        s.next_retry_after_ts = "2026-01-01T01:00:00Z";
        s.remote_url = "https://example.invalid/r.git";
        s.recovered_aborts = 2;
    });
    const OutcomeCase cases[] = {
        {"first failure", {}, nonzero("boom\n"), with([](SyncSettings& s) {
             s.consecutive_failures = 1;
             s.last_failure_ts = now;
             s.last_failure_reason = "nonzero: boom";
             s.next_retry_after_ts = "2026-02-01T00:00:30Z";
         })},
        {"padded and empty stderr", {}, nonzero("  \tx y \n"), with([](SyncSettings& s) {
             s.consecutive_failures = 1;
             s.last_failure_ts = now;
             s.last_failure_reason = "nonzero: x y";
             s.next_retry_after_ts = "2026-02-01T00:00:30Z";
         })},
        {"empty stderr", {}, nonzero(""), with([](SyncSettings& s) {
             s.consecutive_failures = 1;
             s.last_failure_ts = now;
             s.last_failure_reason = "nonzero: ";
             s.next_retry_after_ts = "2026-02-01T00:00:30Z";
         })},
        {"fifth failure waits six hours", with([](SyncSettings& s) { s.consecutive_failures = 4; }),
         std::unexpected(GitRunError{GitRunError::Timeout{}}), with([](SyncSettings& s) {
             s.consecutive_failures = 5;
             s.last_failure_ts = now;
             s.last_failure_reason = "timeout";
             s.next_retry_after_ts = "2026-02-01T05:59:30Z";
         })},
        {"saturated counter", with([](SyncSettings& s) { s.consecutive_failures = 4294967295u; }),
         std::unexpected(GitRunError{GitRunError::SpawnFailed{}}), with([](SyncSettings& s) {
             s.consecutive_failures = 4294967295u;
             s.last_failure_ts = now;
             s.last_failure_reason = "spawn-failed";
             s.next_retry_after_ts = "2026-02-01T23:59:30Z";
         })},
        {"io failure", {}, std::unexpected(GitRunError{GitRunError::Io{std::make_error_code(std::errc::no_child_process)}}),
         with([](SyncSettings& s) {
             s.consecutive_failures = 1;
             s.last_failure_ts = now;
             s.last_failure_reason = "io: " + std::make_error_code(std::errc::no_child_process).message();
             s.next_retry_after_ts = "2026-02-01T00:00:30Z";
         })},
        {"remote-404 keeps count and retry time", three_failures,
         nonzero("remote: Repository not found.\n"), with([&](SyncSettings& s) {
             s = three_failures;
             s.state = SyncState::Failing;
             s.last_failure_ts = now;
             s.last_failure_reason = "remote-404";
         })},
        {"success clears, leaves failing", with([&](SyncSettings& s) {
             s = three_failures;
             s.state = SyncState::Failing;
         }),
         GitResult("Successfully rebased"), with([&](SyncSettings& s) {
             s.state = SyncState::Failing;
             s.remote_url = three_failures.remote_url;
             s.recovered_aborts = 2;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncSettings s = c.before;
        kiv::apply_pull_outcome(s, c.result, now);
        EXPECT_EQ(kiv::sync_settings_to_json(s), kiv::sync_settings_to_json(c.after));
    }
}

class WithHome : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv home{"KIV_HOME", (tmp.path() / "home").string()};
    fs::path settings = tmp.path() / "home" / "settings.json";
};

TEST_F(WithHome, RecordPullOutcomeWithoutASettingsFile) {
    kiv::record_pull_outcome(nonzero("boom"));
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.last_failure_reason, "nonzero: boom");
    ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
    EXPECT_EQ(*s.next_retry_after_ts, kiv::next_retry_time(*s.last_failure_ts, 60s));
}

TEST(IsValidBranchName, FollowsGitsRefFormatRules) {
    for (const char* good : {"main", "feature/x", "release-1.2", "a.b/c_d", "v1@2", "HEAD", "über"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(kiv::is_valid_branch_name(good));
    }
    for (const char* bad : {"", "-x", "--upload-pack=touch /tmp/x", "+refs/heads/main:refs/heads/work",
                            "a..b", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[b", "a\\b", "a@{1}",
                            "@", ".hidden", "a/.b", "a.lock", "a/b.lock/c", "a//b", "/a", "a/", "a.",
                            "tab\there", "nl\nx", "del\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(kiv::is_valid_branch_name(bad));
    }
}

TEST_F(WithHome, PullBranchIssuesTheFixedCommandLines) {
    const kiv::testing::FakeGitOnPath fake;
    const fs::path log = fake.log();
    const fs::path worktree = tmp.path() / "my worktree";
    EXPECT_TRUE(kiv::pull_branch("main", worktree));
    const std::string w = worktree.string();
    EXPECT_EQ(read_file(log), "-C\t" + w + "\tstash\t--include-untracked\n" +
                                  "-C\t" + w + "\tfetch\torigin\tmain\n" +
                                  "-C\t" + w + "\trebase\t-X\ttheirs\torigin/main\n");
}

TEST_F(WithHome, InvalidBranchNameRunsNothingAndTouchesNothing) {
    const kiv::testing::FakeGitOnPath fake;
    const fs::path log = fake.log();
    fs::create_directories(tmp.path() / "wt" / ".git" / "rebase-merge");
    for (const char* branch : {"--upload-pack=touch /tmp/x", "+main:work", "", "a..b"}) {
        SCOPED_TRACE(branch);
        const auto r = kiv::pull_branch(branch, tmp.path() / "wt");
        EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::Nonzero{
                         "fatal: '" + std::string(branch) + "' is not a valid branch name\n"}}));
    }
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(WithHome, MissingGitWhileARebaseIsUnderWay) {
    const kiv::testing::NoGitOnPath no_git;
    const fs::path wt = tmp.path() / "wt";
    fs::create_directories(wt / ".git" / "rebase-merge");
    for (std::uint32_t call = 1; call <= 2; ++call) {
        const auto r = kiv::pull_branch("main", wt);
        EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::SpawnFailed{}}));
        const SyncSettings s = kiv::load_sync_settings();
        EXPECT_EQ(s.recovered_aborts, call);  // the failed abort is still counted
        EXPECT_EQ(s.consecutive_failures, 0u);  // a fetch failure records nothing
    }
}

struct GitCase {
    const char* name;
    std::string text;
    bool expected;
};

TEST_F(WithHome, LinkedRebaseIsFoundThroughTheGitFile) {
    const fs::path wt = tmp.path() / "wt";
    const fs::path linked = tmp.path() / "repo" / ".git" / "worktrees" / "wt";
    fs::create_directories(wt);
    fs::create_directories(linked / "rebase-apply");
    const std::string abs = linked.string();
    const GitCase cases[] = {
        {"absolute", "gitdir: " + abs + "\n", true},
        {"relative to the worktree", "gitdir: ../repo/.git/worktrees/wt\n", true},
        {"spaces and CR", "   gitdir:   " + abs + "  \r\n", true},
        {"second of several lines", "gitdir: /nowhere\ngitdir: " + abs + "\n", true},
        {"capital prefix", "GITDIR: " + abs + "\n", false},
        {"space before colon", "gitdir : " + abs + "\n", false},
        {"no rebase there", "gitdir: /nowhere\n", false},
        {"not UTF-8", "gitdir: " + abs + "\n\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(wt / ".git", c.text);
        EXPECT_EQ(kiv::linked_rebase_in_progress(wt), c.expected);
    }
    fs::remove(wt / ".git");
    fs::create_directories(wt / ".git");
    EXPECT_FALSE(kiv::linked_rebase_in_progress(wt));  // a directory is no link file
}

TEST_F(WithHome, RecoveryWithNothingToRecoverTouchesNothing) {
    const kiv::testing::FakeGitOnPath fake;
    const fs::path log = fake.log();
    fs::create_directories(tmp.path() / "wt" / ".git");
    EXPECT_FALSE(kiv::recover_interrupted_rebase(tmp.path() / "wt"));
    EXPECT_FALSE(kiv::recover_interrupted_rebase(tmp.path() / "not-a-repo"));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(WithHome, RecoveryAbortsOnceAndSaturates) {
    const kiv::testing::FakeGitOnPath fake;
    const fs::path log = fake.log();
    const fs::path wt = tmp.path() / "wt";
    fs::create_directories(wt / ".git" / "rebase-merge");
    fs::create_directories(wt / ".git" / "rebase-apply");
    SyncSettings s;
    s.recovered_aborts = 4294967294u;
    ASSERT_TRUE(kiv::save_sync_settings(s));
    EXPECT_TRUE(kiv::recover_interrupted_rebase(wt));
    EXPECT_EQ(read_file(log), "-C\t" + wt.string() + "\trebase\t--abort\n");
    EXPECT_TRUE(kiv::recover_interrupted_rebase(wt));
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 4294967295u);
}

// A bare remote, a seeding clone and a worktree clone, with real git.
class RealGit : public WithHome {
protected:
    void SetUp() override {
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
        init_bare_remote(remote);
        clone_repo(remote, seeder);
        branch = current_branch(seeder);
        commit_file(seeder, "seed.txt", "seed\n", "seed commit");
        git_ok(seeder, {"push", "origin", branch});
        clone_repo(remote, worktree);
    }

    void push_change(std::string_view content) {
        commit_file(seeder, "seed.txt", content, "change");
        git_ok(seeder, {"push", "origin", branch});
    }

    fs::path remote = tmp.path() / "remote.git";
    fs::path seeder = tmp.path() / "seeder";
    fs::path worktree = tmp.path() / "worktree";
    std::string branch;
};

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

TEST_F(RealGit, BranchMissingOnOriginReturnsTheFetchFailureAndRecordsNothing) {
    fs::create_directories(settings.parent_path());
    const std::string before = R"({"theme": "dark", "sync": {"consecutive_failures": 2}})";
    write_file(settings, before);
    const auto r = kiv::pull_branch("no-such-branch", worktree);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<GitRunError::Nonzero>(r.error().kind));
    EXPECT_EQ(read_file(settings), before);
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
    const fs::path git_dir = worktree / ".git" / "worktrees" / "linked";
    fs::create_directories(git_dir / "rebase-merge");
    EXPECT_TRUE(kiv::linked_rebase_in_progress(linked));
    write_file(linked / ".git", "gitdir: ../worktree/.git/worktrees/linked\n");
    EXPECT_TRUE(kiv::linked_rebase_in_progress(linked));
    EXPECT_TRUE(kiv::recover_interrupted_rebase(linked));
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

}  // namespace
