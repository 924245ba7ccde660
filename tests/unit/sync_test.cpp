// The engine on every platform: the retry schedule, the bookkeeping of an
// outcome, branch names, and pulls and rebase recovery against the fake git of
// the platform, with no real repository.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <kiv/fatal_error.hpp>
#include "file_lock/file_lock.hpp"
#include <kiv/text/text.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/sync.hpp>
#include "sync/repo/worktree_state.hpp"
#include "common/test_support.hpp"
#include "unit/printers.hpp"
#include "unit/home_fixtures.hpp"
#include <kiv/settings_store/settings_json.hpp>
#include "sync/policy/outcome.hpp"
#include "sync/repo/proc_stat.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::SyncSettings;
using kiv::SyncState;
using namespace kiv::test;
using GitResult = std::expected<std::string, GitRunError>;

constexpr const char* now = "2026-01-31T23:59:30Z";

GitResult nonzero(std::string text) {
    return std::unexpected(GitRunError{GitRunError::Nonzero{std::move(text), 1, 0}});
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
        // git's own text for any HTTP 404, whatever the server says.
        {"fatal: repository 'http://127.0.0.1:8080/r.git/' not found\n", true},
        {"warning: repository 'x' is odd\nerror: path 'y' not found\n", false},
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
        {"empty stderr names the exit status", {}, nonzero(""), with([](SyncSettings& s) {
             s.consecutive_failures = 1;
             s.last_failure_ts = now;
             s.last_failure_reason = "nonzero: exit status 1";
             s.next_retry_after_ts = "2026-02-01T00:00:30Z";
         })},
        {"killed from outside names the signal", {},
         std::unexpected(GitRunError{GitRunError::Nonzero{" \n", 0, 9}}), with([](SyncSettings& s) {
             s.consecutive_failures = 1;
             s.last_failure_ts = now;
             s.last_failure_reason = "nonzero: killed by signal 9";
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

TEST_F(WithHome, RecordPullOutcomeWithoutASettingsFile) {
    kiv::record_pull_outcome(nonzero("boom"));
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.last_failure_reason, "nonzero: boom");
    ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
    EXPECT_EQ(*s.next_retry_after_ts, kiv::next_retry_time(*s.last_failure_ts, 60s));
}

TEST(IsValidBranchName, FollowsGitsRefFormatRules) {
    for (const char* good : {"main", "feature/x", "release-1.2", "a.b/c_d", "v1@2", "HEADS", "über"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(kiv::is_valid_branch_name(good));
    }
    for (const char* bad : {"", "-x", "--upload-pack=touch /tmp/x", "+refs/heads/main:refs/heads/work",
                            "a..b", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[b", "a\\b", "a@{1}",
                            "@", "HEAD", ".hidden", "a/.b", "a.lock", "a/b.lock/c", "a//b", "/a", "a/", "a.",
                            "tab\there", "nl\nx", "del\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(kiv::is_valid_branch_name(bad));
    }
}

TEST_F(WithHome, PullBranchIssuesTheFixedCommandLines) {
    const fs::path names[] = {u8"my worktree", u8"d\u00e9j\u00e0 vu \u65e5\u672c \U0001F600",
                              u8"semi;colon & caret^ (x)"};
    for (const fs::path& name : names) {
        SCOPED_TRACE(name.string());
        const FakeGitOnPath fake;
        const fs::path worktree = tmp.path() / name;
        fs::create_directories(worktree / ".git");
        EXPECT_TRUE(kiv::pull_branch("main", worktree));
        const std::string w = worktree.string();
        const std::string stash = "-C\t" + w + "\tstash\t--include-untracked\n";
        const std::string fetch = "-C\t" + w + "\tfetch\torigin\tmain\n";
        const std::string rebase = "-C\t" + w + "\trebase\t-X\ttheirs\torigin/main\n";
        EXPECT_EQ(read_file(fake.log()), stash + fetch + rebase);

        // Run a step at a time, each has run its command, and no other, once it ends.
        fs::remove(fake.log());
        auto pull = kiv::Pull::start({worktree, "main", {}});
        ASSERT_TRUE(pull);
        std::vector<std::pair<kiv::PullStep, std::string>> told;
        while (!pull->finished()) {
            const auto step = pull->next();
            ASSERT_TRUE(step);
            told.emplace_back(*step, read_file(fake.log()));
        }
        const decltype(told) expected{{kiv::PullStep::Recover, ""},
                                      {kiv::PullStep::Stash, stash},
                                      {kiv::PullStep::Fetch, stash + fetch},
                                      {kiv::PullStep::Rebase, stash + fetch + rebase}};
        EXPECT_EQ(told, expected);
        // A finished pull runs nothing more: asking it to is the caller's
        // fault, said as such, not a read past its plan.
        EXPECT_THROW((void)pull->next(), kiv::FatalError);
        EXPECT_EQ(read_file(fake.log()), stash + fetch + rebase);
    }
}

TEST_F(WithHome, InvalidBranchNameRunsNothingAndTouchesNothing) {
    const FakeGitOnPath fake;
    const fs::path log = fake.log();
    fs::create_directories(tmp.path() / "wt" / ".git" / "rebase-merge");
    for (const char* branch : {"--upload-pack=touch /tmp/x", "--upload-pack=calc.exe", "+main:work",
                               "", "a..b", "a\\b", "a b"}) {
        SCOPED_TRACE(branch);
        const auto r = kiv::pull_branch(branch, tmp.path() / "wt");
        EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::Nonzero{
                         "fatal: '" + std::string(branch) + "' is not a valid branch name\n", 128, 0}}));
    }
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(settings));
}

// A rebase state as a pull leaves it when its rebase stops: marked as the
// pull's own just before the rebase started.
void leave_a_stopped_pull_rebase(const fs::path& worktree) {
    const kiv::detail::GitDirs dirs{worktree / ".git", worktree / ".git"};
    fs::create_directories(dirs.git_dir);
    ASSERT_TRUE(kiv::detail::write_rebase_mark(
        dirs, {"refs/heads/main", "", kiv::detail::file_clock_now(), std::nullopt, std::nullopt}));
    fs::create_directories(dirs.git_dir / "rebase-merge");
}

// A rebase that stops within a tick of the kernel's coarse clock: the state
// folder's stamp may run ahead of that clock, and the pull's own state would
// then pass for one the person started after the pull.
TEST(RebaseMark, AStateMadeJustBeforeTheStopIsThePullsOwn) {
    const TempDir tmp;
    const fs::path git_dir = tmp.path();
    const fs::path state = git_dir / "rebase-merge";
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const auto started = kiv::detail::file_system_now(git_dir);
        (void)fs::status(git_dir);  // git looks at its folder all the time
        fs::create_directory(state);
        const auto stopped = kiv::detail::file_system_now(git_dir);
        EXPECT_TRUE(kiv::detail::is_marked_rebase(
            state, {"refs/heads/main", "", started, stopped, std::nullopt}));
        fs::remove(state);
    }
    EXPECT_TRUE(fs::is_empty(git_dir)) << "a probe was left behind";
}

TEST_F(WithHome, MissingGitWhileARebaseIsUnderWay) {
    const kiv::test::NoGitOnPath no_git;
    const fs::path wt = tmp.path() / "wt";
    leave_a_stopped_pull_rebase(wt);
    for (std::uint32_t call = 1; call <= 2; ++call) {
        const auto r = kiv::pull_branch("main", wt);
        EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::SpawnFailed{}}));
        const SyncSettings s = kiv::load_sync_settings();
        EXPECT_EQ(s.recovered_aborts, call);  // the failed abort is still counted
        EXPECT_EQ(s.consecutive_failures, call);
        EXPECT_EQ(s.last_failure_reason, "spawn-failed");
    }
}

TEST(FailureReason, IsCutAtACharacterBoundaryAndMarked) {
    std::string text;
    while (text.size() < 20000) text += "CONFLICT: d\xC3\xA9j\xC3\xA0 vu.txt\n";
    const std::string reason = kiv::failure_reason({GitRunError::Nonzero{text, 1, 0}});
    EXPECT_LE(reason.size(), 4096u);
    EXPECT_TRUE(reason.starts_with("nonzero: CONFLICT: d\xC3\xA9j\xC3\xA0 vu.txt\n"));
    EXPECT_TRUE(reason.ends_with("[\u2026 cut]")) << reason.substr(reason.size() - 40);
    EXPECT_TRUE(kiv::is_valid_utf8(reason));
    EXPECT_EQ(kiv::failure_reason({GitRunError::Nonzero{"short\n", 1, 0}}), "nonzero: short");
}

TEST_F(WithHome, UnusableHomeStopsThePullBeforeAnyGitRuns) {
    const FakeGitOnPath fake;
    const fs::path wt = tmp.path() / "wt";
    fs::create_directories(wt / ".git" / "rebase-merge");
    write_file(tmp.path() / "file", "");
    const ScopedEnv bad_home("KIV_HOME", (tmp.path() / "file" / "home").string());
    EXPECT_THROW((void)kiv::pull_branch("main", wt), kiv::FatalError);
    EXPECT_FALSE(fs::exists(fake.log()));
}

TEST_F(WithHome, AnotherPullOfTheWorktreeUnderWayGivesBusy) {
    const FakeGitOnPath fake;
    const fs::path wt = tmp.path() / "wt";
    fs::create_directories(wt / ".git");
    // Held through another descriptor, as another process would hold it.
    auto held = kiv::FileLock::acquire(wt / ".git" / "kiv-pull.flock", 0ms);
    ASSERT_TRUE(held);
    const auto r = kiv::pull_branch("main", wt, {.lock_wait = 100ms});
    ASSERT_FALSE(r);
    const auto* nz = std::get_if<GitRunError::Nonzero>(&r.error().kind);
    ASSERT_NE(nz, nullptr);
    EXPECT_NE(nz->stderr_text.find("busy"), std::string::npos) << nz->stderr_text;
    EXPECT_FALSE(fs::exists(fake.log()));
    EXPECT_FALSE(fs::exists(settings));
    held = std::unexpected(std::error_code{});  // let go: the next pull runs
    EXPECT_TRUE(kiv::pull_branch("main", wt, {.lock_wait = 100ms}));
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
        {"bytes that are not UTF-8", "gitdir: " + abs + "\n\xFF", true},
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
    const FakeGitOnPath fake;
    const fs::path log = fake.log();
    fs::create_directories(tmp.path() / "wt" / ".git");
    EXPECT_EQ(kiv::recover_interrupted_rebase(tmp.path() / "wt"), false);
    EXPECT_EQ(kiv::recover_interrupted_rebase(tmp.path() / "not-a-repo"), false);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(WithHome, RecoveryAbortsOnceAndSaturates) {
    const FakeGitOnPath fake;
    const fs::path log = fake.log();
    const fs::path wt = tmp.path() / "wt";
    fs::create_directories(wt / ".git" / "rebase-merge");
    fs::create_directories(wt / ".git" / "rebase-apply");
    SyncSettings s;
    s.recovered_aborts = 4294967294u;
    ASSERT_TRUE(kiv::save_sync_settings(s));
    EXPECT_EQ(kiv::recover_interrupted_rebase(wt), true);
    EXPECT_EQ(read_file(log), "-C\t" + wt.string() + "\trebase\t--abort\n");
    EXPECT_EQ(kiv::recover_interrupted_rebase(wt), true);
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 4294967295u);
}

TEST_F(WithHome, FolderInsideAWorktreeIsRefusedBeforeAnythingRuns) {
    const FakeGitOnPath fake;
    fs::create_directories(tmp.path() / "wt" / ".git");
    fs::create_directories(tmp.path() / "wt" / "sub");
    EXPECT_FALSE(kiv::pull_branch("main", tmp.path() / "wt" / "sub"));
    EXPECT_FALSE(fs::exists(fake.log()));
}

TEST_F(WithHome, FailedCommandIsRecordedWithGitsStderr) {
    const FakeGitOnPath fake;
    const ScopedEnv reject("FAKE_GIT_REJECT", "fetch");
    fs::create_directories(tmp.path() / "wt" / ".git");
    const auto r = kiv::pull({tmp.path() / "wt", "main", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, kiv::PullStep::Fetch);
    EXPECT_EQ(read_file(fake.log()).find("rebase"), std::string::npos);  // no rebase after it
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.last_failure_reason, "nonzero: error: unknown option `fetch'");
}

// How the other gits at work, and the tests' ended processes, are read from
// /proc: a command name may hold spaces and parentheses of its own.
TEST(ProcStat, ReadsTheNameStateAndParentAfterTheLastParenthesis) {
    const auto plain = kiv::detail::parse_proc_stat("4242 (git) S 4200 4242 4242 0 -1 4194560");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "git");
    EXPECT_EQ(plain->state, 'S');
    EXPECT_EQ(plain->parent, 4200);
    const auto odd = kiv::detail::parse_proc_stat("7 (git) Z 1 (x)) Z 31 7 7 0");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name, "git) Z 1 (x)");
    EXPECT_EQ(odd->state, 'Z');
    EXPECT_EQ(odd->parent, 31);
    for (const char* bad : {"", "12 git S 1", "12 (git)", "12 (git) S", "12 (git) S x"})
        EXPECT_FALSE(kiv::detail::parse_proc_stat(bad)) << bad;
}

}  // namespace
