/*
 * Tests the helpers that the sync tests rest on, then the sync integration executable. The helper
 * tests work in temporary directories, change the environment through scoped guards, and compare
 * exact file bytes, git output or failure text. The git tests share a fixture that skips them when
 * git is absent, and some swap in a fake git or an empty search path to force error paths. The
 * last two tests start the executable as a child process and read its exit status and printed
 * report.
 */
#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;

// Gives the text of a Failure so callers can match its wording. Another exception type passes
// through, and an action that throws nothing yields a text that matches none of the expected
// prefixes.
std::string failure_of(auto&& action) {
    try {
        action();
    } catch (const Failure& f) {
        return f.what();
    }
    return "no failure";
}

TEST(ReadNormalized, TurnsCrLfIntoLf) {
    const TempDir tmp;
    // Only a CR directly before an LF is dropped, so "\r\r\n" keeps its first CR. Text that is not
    // UTF-8 reads as empty, just as a missing file does below.
    const std::pair<std::string, std::string> cases[] = {
        {"seed v2\r\n", "seed v2\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"lone\rcr\r", "lone\rcr\r"},
        {"\r\r\n", "\r\n"},
        {"bad \xFF utf-8\n", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write_file(tmp.path() / "f", text);
        EXPECT_EQ(read_normalized(tmp.path() / "f"), expected);
    }
    EXPECT_EQ(read_normalized(tmp.path() / "missing"), "");
}

TEST(HomeGuard, RestoresKivHomeExactly) {
    const TempDir tmp;
    // Unset must come back as unset, not as empty, and the lone byte E9 is not valid UTF-8, so the
    // value has to survive as raw bytes.
    const std::optional<std::string> before_values[] = {std::nullopt, "/some/where", "/caf\xE9"};
    for (const auto& before : before_values) {
        SCOPED_TRACE(before.value_or("(unset)"));
        const ScopedEnv outer("KIV_HOME", before);
        {
            const HomeGuard guard(tmp.path());
            EXPECT_STREQ(std::getenv("KIV_HOME"), tmp.path().c_str());
        }
        // Read after the guard has ended but while `outer` still holds the starting value.
        const char* after = std::getenv("KIV_HOME");
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, before);
    }
}

class GitFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
    }
    TempDir tmp;
};

TEST_F(GitFixtures, GitOkFailureNamesArgumentsDirectoryAndError) {
    // The quote in the folder name shows that the message escapes paths.
    const fs::path repo = tmp.path() / "re\"po";
    init_bare_remote(tmp.path() / "remote.git");
    clone_repo(tmp.path() / "remote.git", repo);
    const std::string message = failure_of([&] { git_ok(repo, {"push", "nowhere", "main"}); });
    const std::string prefix = "git [\"push\", \"nowhere\", \"main\"] failed in \"" + tmp.path().string() +
                               "/re\\\"po\": ";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    // The search starts after the prefix because the quoted arguments already contain "nowhere".
    EXPECT_NE(message.find("nowhere", prefix.size()), std::string::npos);  // git's own error text
}

TEST_F(GitFixtures, CurrentBranchOfAnEmptyCloneAndGitStdoutTrims) {
    init_bare_remote(tmp.path() / "remote.git");
    clone_repo(tmp.path() / "remote.git", tmp.path() / "clone");
    // The clone has no commit yet, so HEAD names a branch that does not exist as a ref.
    EXPECT_EQ(current_branch(tmp.path() / "clone"), "main");
    const std::string id = commit_file(tmp.path() / "clone", "f.txt", "x\r\n", "first");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find('\n'), std::string::npos);
    EXPECT_EQ(read_file(tmp.path() / "clone" / "f.txt"), "x\r\n");  // written byte for byte
    EXPECT_EQ(git_stdout(tmp.path() / "clone", {"config", "user.email"}), test_email);
}

TEST_F(GitFixtures, InitBareRemoteFallsBackWhenTheBranchOptionIsRejected) {
    // Looked up before the fake git goes on PATH, which passes accepted calls on to this one.
    const std::string real = kiv::test::real_git().string();
    const kiv::test::FakeGitOnPath fake;
    const fs::path log = fake.log();
    const ScopedEnv reject("FAKE_GIT_REJECT", "--initial-branch=main");
    const ScopedEnv pass_on("FAKE_GIT_REAL", real);
    const fs::path remote = tmp.path() / "remote.git";
    init_bare_remote(remote);
    EXPECT_TRUE(fs::exists(remote / "HEAD"));
    // The log holds one line per call with tabs between arguments: the refused call, then the same
    // call without the option.
    EXPECT_EQ(read_file(log), "init\t--bare\t--initial-branch=main\t" + remote.string() + "\n" +
                                  "init\t--bare\t" + remote.string() + "\n");
}

TEST_F(GitFixtures, FailuresOfStartAndCloneStopTheTest) {
    EXPECT_TRUE(failure_of([&] { clone_repo(tmp.path() / "none", tmp.path() / "c"); })
                    .starts_with("git clone failed: "));
    // Comes after the clone case, which needs a git that starts and then fails.
    const kiv::test::NoGitOnPath no_git;
    EXPECT_FALSE(git_available());
    EXPECT_TRUE(failure_of([&] { (void)git_output(tmp.path(), {"status"}); })
                    .starts_with("git spawn failed: "));
    EXPECT_TRUE(failure_of([&] { init_bare_remote(tmp.path() / "r"); })
                    .starts_with("git init --bare spawn failed: "));
}

// git ends before the writer its alias left behind; the fixture still waits
// for the writer's output, past the runner's one-second grace.
TEST_F(GitFixtures, GitOutputCollectsWhatIsWrittenAfterGitEnded) {
    // The "!" makes git run the alias in a shell. The background part keeps the inherited stdout
    // and stderr open for 1.5 s, so a reader that stopped at git's exit would return only
    // "early\n".
    const GitOutput out = git_output(
        tmp.path(), {"-c", "alias.late=!(sleep 1.5; echo late; echo also >&2) & echo early", "late"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "early\nlate\n");
    EXPECT_EQ(out.err, "also\n");
}

// The integration executable itself, run as a user would.
TEST(SyncNoUpstream, SkipsWithoutGit) {
    const TempDir empty;
    const std::vector<std::pair<std::vector<std::string>, bool>> runs = {
        {{"--no-capture"}, true}, {{}, false}, {{"--show-output"}, false}};
    for (const auto& [args, skip_on_stderr] : runs) {
        // Setting PATH through env hides git from the child alone, and the absolute path to env
        // needs no search.
        std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + empty.path().string(),
                                         KIV_SYNC_NO_UPSTREAM};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.status, 0);
        const std::string skip = "skip sync_works_without_upstream_tracking: git not on PATH\n";
        EXPECT_EQ(r.err.find(skip) != std::string::npos, skip_on_stderr) << r.err;
        // A skipped test still counts as passed in the report.
        EXPECT_NE(r.out.find("test result: ok. 1 passed;"), std::string::npos);
        if (args.size() == 1 && args[0] == "--show-output") {
            EXPECT_NE(r.out.find(skip), std::string::npos);
        }
    }
}

TEST(SyncNoUpstream, FiltersSelectNothingOrTheTest) {
    const auto none = run_program({KIV_SYNC_NO_UPSTREAM, "no_such_test"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("0 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"), std::string::npos);
    // "sync_works" is only the start of the test's name, so with --exact it selects nothing.
    const auto partial = run_program({KIV_SYNC_NO_UPSTREAM, "--exact", "sync_works"});
    EXPECT_NE(partial.out.find("running 0 tests"), std::string::npos);
    const auto list = run_program({KIV_SYNC_NO_UPSTREAM, "--list"});
    EXPECT_EQ(list.out, "sync_works_without_upstream_tracking: test\n\n1 test, 0 benchmarks\n");
}

}  // namespace
