// run_git on Windows, against the Windows fake git: the job object, the
// command line quoting, the PATH lookup, the pipes and the environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include "unit/run_git_test.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::run_git;
using namespace kiv::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

DWORD read_pid(const fs::path& file) {
    return static_cast<DWORD>(std::strtoul(read_file(file).c_str(), nullptr, 10));
}

bool dies_within(DWORD pid, std::chrono::milliseconds limit) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;  // already gone
    const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

// A fake git that leaves a helper (itself again) holding its pipes for 20 s,
// as git.exe's wrapper leaves the real git, or git leaves ssh.
class HelperHoldingPipes {
public:
    HelperHoldingPipes()
        : child_("FAKE_GIT_GRANDCHILD_MS", "20000"),
          file_("FAKE_GIT_PIDFILE", (fake_.dir() / "pid").string()) {}
    ~HelperHoldingPipes() {
        if (const HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid())) {
            ::TerminateProcess(h, 1);
            ::WaitForSingleObject(h, 5000);
            ::CloseHandle(h);
        }
    }
    HelperHoldingPipes(const HelperHoldingPipes&) = delete;
    HelperHoldingPipes& operator=(const HelperHoldingPipes&) = delete;
    [[nodiscard]] DWORD pid() const { return read_pid(fake_.dir() / "pid"); }

private:
    FakeGitOnPath fake_;
    ScopedEnv child_;
    ScopedEnv file_;
};

TEST(RunGitWin32, GitInTheCurrentFolderIsNeverStarted) {
    // A worktree synced from a remote may hold a git.exe; CreateProcessW's own
    // search would start it before anything on PATH.
    const kiv::test::TempDir dir;
    kiv::test::place_as_git(KIV_FAKE_GIT, dir.path());
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // The folder itself, rooted but with no drive: relative to the current
    // drive, so no more the person's choice than "." is.
    const std::string rooted = "\\" + dir.path().relative_path().string();
    for (const std::string& path : {std::string(), std::string("."), std::string(".\\"),
                                    std::string("relative\\folder"), rooted}) {
        SCOPED_TRACE(path);
        const ScopedEnv env("PATH", path);
        EXPECT_EQ(run_git(no_args, std::nullopt, 10s),
                  GitResult(std::unexpected(GitRunError{GitRunError::SpawnFailed{}})));
    }
    fs::current_path(before);
}

TEST(RunGitWin32, GitIsFoundWithTheExtensionsOfPathext) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "found");
    for (const char* pathext : {".COM;.EXE;.BAT;.CMD", ".exe", "\"\";.EXE"}) {
        SCOPED_TRACE(pathext);
        const ScopedEnv ext("PATHEXT", pathext);
        EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult("found"));
    }
}

// The table of outcomes every platform shares is in run_git_test.cpp; only
// Windows has exit codes above 255.
TEST(RunGitWin32, AnExitCodeAbove255IsKept) {
    const FakeGitOnPath fake;
    const ScopedEnv code("FAKE_GIT_EXIT", "258");
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), nonzero("", 258));
}

// cmd.exe reads a person's --exec line as typed at its prompt: its quotes
// stay quotes (the C runtime's quoting would reach cmd as backslashes) and
// kiv's variables expand; a failure carries cmd's standard error.
TEST(RunShellCommandWin32, CmdReadsTheLineAsTyped) {
    const kiv::GitEnvironment env{{"KIV_TEST_WORD", "tic"}};
    EXPECT_EQ(kiv::run_shell_command(R"(echo "%KIV_TEST_WORD%" "a  b")", 10s, env),
              GitResult("\"tic\" \"a  b\""));
    const auto failed = kiv::run_shell_command("echo oops 1>&2& exit 3", 10s);
    ASSERT_FALSE(failed);
    const auto* nz = std::get_if<GitRunError::Nonzero>(&failed.error().kind);
    ASSERT_NE(nz, nullptr);
    EXPECT_EQ(nz->exit_code, 3);
    EXPECT_TRUE(nz->stderr_text.starts_with("oops")) << nz->stderr_text;
}

TEST(RunGitWin32, EveryArgumentReachesGitExactly) {
    // The fake fails when the C runtime and CommandLineToArgvW read its
    // command line differently, so each row is checked against both.
    const FakeGitOnPath fake;
    const fs::path file = fake.dir() / "args";
    const ScopedEnv args_file("FAKE_GIT_ARGS_FILE", file.string());
    const std::vector<std::string> nasty = {
        "plain",
        "",
        " ",
        "two words",
        "\ttab",
        "new\nline",
        "quote\"inside",
        "\"",
        "\"\"",
        "\\",
        "trailing\\",
        "trailing two\\\\",
        "C:\\Program Files\\git\\",
        "\\\\server\\share\\",
        "back\\\"slash quote",
        "\\\\\"",
        "a\\\\\\\"b c",
        "%PATH%",
        "^&|<>()!",
        "'single'",
        "-C",
        "d\xC3\xA9j\xC3\xA0 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
    };
    for (const std::string& arg : nasty) {
        SCOPED_TRACE(::testing::PrintToString(arg));
        const std::vector<std::string> one = {"echo", arg, "end"};
        const auto r = run_git(one, std::nullopt, 10s);
        ASSERT_TRUE(r) << ::testing::PrintToString(r);
        EXPECT_EQ(read_file(file), "echo" + std::string(1, '\0') + arg + '\0' + "end" + '\0');
    }
    // All at once, as one command line.
    std::string expected;
    for (const std::string& arg : nasty) expected += arg + '\0';
    const auto all = run_git(nasty, std::nullopt, 10s);
    ASSERT_TRUE(all) << ::testing::PrintToString(all);
    EXPECT_EQ(read_file(file), expected);
}

TEST(RunGitWin32, ArgumentWithANulIsRefusedBeforeAnythingRuns) {
    const FakeGitOnPath fake;
    const std::vector<std::string> args = {"fetch", std::string("ori\0gin", 7)};
    EXPECT_EQ(run_git(args, std::nullopt, 10s),
              GitResult(std::unexpected(GitRunError{GitRunError::SpawnFailed{}})));
    EXPECT_FALSE(fs::exists(fake.log()));
}

TEST(RunGitWin32, TimeLimitEndsGitAndTheHelperItStarted) {
    const HelperHoldingPipes helper;
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    const auto start = Clock::now();
    const auto r = run_git(no_args, std::nullopt, 300ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r, GitResult(std::unexpected(GitRunError{GitRunError::Timeout{}})));
    EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
}

TEST(RunGitWin32, HelperHoldingThePipesAfterGitEndsCannotHoldTheCall) {
    // git has ended; its helper still holds the pipes. The run returns after
    // the grace, and closing the job ends the helper with it.
    const HelperHoldingPipes helper;
    const ScopedEnv out("FAKE_GIT_STDOUT", "done\n");
    const auto start = Clock::now();
    const auto r = run_git(no_args, std::nullopt, 30s);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r, GitResult("done"));
    EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
}

TEST(RunGitWin32, TimeoutWinsOverExitZeroWhenTheLimitPassesFirst) {
    const HelperHoldingPipes helper;
    const auto r = run_git(no_args, std::nullopt, 100ms);
    EXPECT_EQ(r, GitResult(std::unexpected(GitRunError{GitRunError::Timeout{}})));
}

TEST(RunGitWin32, TerminateRunningGitsEndsTheRunUnderWayWithItsJob) {
    const HelperHoldingPipes helper;
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    std::optional<GitResult> result;
    std::atomic<bool> returned{false};
    std::thread run([&] {
        result = run_git(no_args, std::nullopt, 60s);
        returned = true;
    });
    // A process start takes a good part of a second under Wine.
    const auto deadline = Clock::now() + 30s;
    while (helper.pid() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The run lists its git a moment after starting it, and the pid file can
    // show before that: the request is made again until the run has
    // returned, timed from the first.
    const auto start = Clock::now();
    while (!returned && Clock::now() < deadline) {
        kiv::terminate_running_gits();
        std::this_thread::sleep_for(50ms);
    }
    run.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(result, GitResult(std::unexpected(GitRunError{GitRunError::Timeout{}})));
    EXPECT_NE(helper.pid(), 0u);
    EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
}

TEST(RunGitWin32, GitSeesNoneOfTheRepositoryLocalVariablesThatGitClearsForItsChildren) {
    kiv::test::expect_no_repository_local_variables("C:\\elsewhere");
}

TEST(RunGitWin32, GitGetsTheCleanedEnvironmentPlusTheCallersVariables) {
    // Names that differ from the removed ones in case only: Windows' names
    // ignore case. Values outside ASCII go through the wide environment.
    kiv::test::expect_cleaned_environment_plus_callers_variables({
        .repository_variables = {"GIT_DIR", "Git_Work_Tree", "git_index_file",
                                 "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"},
        .elsewhere = "C:\\elsewhere",
        .kept = "kept \xC3\xBC",
        .first_extra = "kiv_test_extra",
        .last_extra = "last=wins \xE6\x97\xA5",
    });
}

DWORD handle_count() {
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return n;
}

TEST(RunGitWin32, ConcurrentRunsLeakNoHandles) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "ok\n");
    std::atomic<int> good{0};
    const auto round = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i)
                    if (run_git(no_args, std::nullopt, 30s) == GitResult("ok")) ++good;
            });
        }
        for (auto& t : threads) t.join();
    };
    // The first round sets up what the system keeps once per process (thread
    // pool, loaded libraries); a second round of forty runs must not add a
    // handle per run, or even one per thread.
    round();
    const DWORD before = handle_count();
    round();
    EXPECT_EQ(good, 80);
    EXPECT_LT(handle_count(), before + 4);
}

}  // namespace
