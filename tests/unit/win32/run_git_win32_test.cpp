// run_git on Windows, against the Windows fake git: the job object, the
// command line quoting, the PATH lookup, the pipes and the environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "git/run_git.hpp"
#include "common/test_support_win32.hpp"

namespace kiv {

void PrintTo(const GitRunError& error, std::ostream* os) {
    *os << diagnostic(error);
    if (const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind))
        *os << " (exit code " << nz->exit_code << ")";
}

void PrintTo(const std::expected<std::string, GitRunError>& result, std::ostream* os) {
    if (result) *os << ::testing::PrintToString(*result);
    else PrintTo(result.error(), os);
}

}  // namespace kiv

namespace {

using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::run_git;
using kiv::testing::FakeGitOnPath;
using kiv::testing::ScopedEnv;
using kiv::testing::read_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using GitResult = std::expected<std::string, GitRunError>;

const std::vector<std::string> no_args = {"status"};

std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

GitResult nonzero(std::string stderr_text, int exit_code) {
    return std::unexpected(GitRunError{GitRunError::Nonzero{std::move(stderr_text), exit_code, 0}});
}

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

TEST(RunGitWin32, MissingGitIsSpawnFailed) {
    const kiv::testing::NoGitOnPath no_git;
    EXPECT_EQ(run_git(no_args, std::nullopt, 5s),
              GitResult(std::unexpected(GitRunError{GitRunError::SpawnFailed{}})));
}

TEST(RunGitWin32, GitInTheCurrentFolderIsNeverStarted) {
    // A worktree synced from a remote may hold a git.exe; CreateProcessW's own
    // search would start it before anything on PATH.
    const kiv::testing::TempDir dir;
    fs::copy_file(KIV_FAKE_GIT, dir.path() / "git.exe");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    for (const char* path : {"", ".", ".\\", "relative\\folder"}) {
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

struct OutcomeCase {
    const char* name;
    const char* out_hex;
    const char* err_hex;
    const char* exit;
    GitResult expected;
};

TEST(RunGitWin32, ClassifiesExitStatusAndDecodesOutput) {
    const FakeGitOnPath fake;
    const OutcomeCase cases[] = {
        {"word and line break", "6d61696e0a", "", "0", "main"},
        {"blanks, CR LF, inner break kept", "2020610d0a620d0a", "", "0", "a\r\nb"},
        {"nothing printed", "", "", "0", ""},
        {"unicode white space trimmed", "e3808078c2a0", "", "0", "x"},
        {"invalid UTF-8", "61ff62", "", "0", "a\xEF\xBF\xBD" "b"},
        {"non-zero keeps stderr whole", "78", "6661696c0a", "3", nonzero("fail\n", 3)},
        {"non-zero with empty stderr", "", "", "1", nonzero("", 1)},
        {"stderr decoded lossily", "", "61c062", "128", nonzero("a\xEF\xBF\xBD" "b", 128)},
        {"large exit code", "", "", "258", nonzero("", 258)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv out("FAKE_GIT_STDOUT_HEX", c.out_hex);
        const ScopedEnv err("FAKE_GIT_STDERR_HEX", c.err_hex);
        const ScopedEnv code("FAKE_GIT_EXIT", c.exit);
        EXPECT_EQ(run_git(no_args, std::nullopt, 10s), c.expected);
    }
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
        ASSERT_TRUE(run_git(one, std::nullopt, 10s));
        EXPECT_EQ(read_file(file), "echo" + std::string(1, '\0') + arg + '\0' + "end" + '\0');
    }
    // All at once, as one command line.
    std::string expected;
    for (const std::string& arg : nasty) expected += arg + '\0';
    ASSERT_TRUE(run_git(nasty, std::nullopt, 10s));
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

TEST(RunGitWin32, GitGetsTheCleanedEnvironmentPlusTheCallersVariables) {
    const FakeGitOnPath fake;
    std::vector<std::unique_ptr<ScopedEnv>> caller;
    // Names differ from the removed ones in case only: Windows' names ignore case.
    for (const char* name : {"GIT_DIR", "Git_Work_Tree", "git_index_file", "GIT_OBJECT_DIRECTORY",
                             "GIT_COMMON_DIR", "GIT_NAMESPACE"})
        caller.push_back(std::make_unique<ScopedEnv>(name, "C:\\elsewhere"));
    caller.push_back(std::make_unique<ScopedEnv>("GIT_TERMINAL_PROMPT", "1"));
    caller.push_back(std::make_unique<ScopedEnv>("KIV_TEST_KEPT", "kept \xC3\xBC"));
    caller.push_back(std::make_unique<ScopedEnv>(
        "FAKE_GIT_PRINT_ENV",
        "GIT_DIR,GIT_WORK_TREE,GIT_INDEX_FILE,GIT_OBJECT_DIRECTORY,GIT_COMMON_DIR,GIT_NAMESPACE,"
        "GIT_TERMINAL_PROMPT,KIV_TEST_KEPT,KIV_TEST_EXTRA"));
    const kiv::GitEnvironment extra = {
        {"GIT_INDEX_FILE", "temporary-index"},
        {"kiv_test_extra", "first"},
        {"KIV_TEST_EXTRA", "last=wins \xE6\x97\xA5"},
    };
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s, extra),
              GitResult("GIT_DIR unset\n"
                        "GIT_WORK_TREE unset\n"
                        "GIT_INDEX_FILE=temporary-index\n"
                        "GIT_OBJECT_DIRECTORY unset\n"
                        "GIT_COMMON_DIR unset\n"
                        "GIT_NAMESPACE unset\n"
                        "GIT_TERMINAL_PROMPT=0\n"
                        "KIV_TEST_KEPT=kept \xC3\xBC\n"
                        "KIV_TEST_EXTRA=last=wins \xE6\x97\xA5"));
    EXPECT_EQ(kiv::testing::get_env("GIT_DIR"), "C:\\elsewhere");
    EXPECT_EQ(kiv::testing::get_env("GIT_TERMINAL_PROMPT"), "1");
}

TEST(RunGitWin32, InputIsWrittenAndClosed) {
    const FakeGitOnPath fake;
    const ScopedEnv echo("FAKE_GIT_ECHO_STDIN", "1");
    const std::string big(4 << 20, 'x');  // far more than a pipe holds, both ways
    EXPECT_EQ(run_git(no_args, bytes_of("piped input\n"), 10s), GitResult("piped input"));
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult(""));
    const auto r = run_git(no_args, bytes_of(big), 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), big.size());
}

TEST(RunGitWin32, InputThatIsNeverReadIsIgnored) {
    const FakeGitOnPath fake;
    const ScopedEnv close_in("FAKE_GIT_CLOSE_STDIN", "1");
    const ScopedEnv code("FAKE_GIT_EXIT", "4");
    const std::string big(4 << 20, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(big), 10s), nonzero("", 4));
}

TEST(RunGitWin32, InputIsWrittenAfterGitClosesItsOutputs) {
    const FakeGitOnPath fake;
    const fs::path count = fake.dir() / "count";
    const ScopedEnv reader("FAKE_GIT_COUNT_STDIN", count.string());
    const std::string input(1'000'000, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(input), 30s), GitResult(""));
    EXPECT_EQ(read_file(count), "1000000");
}

TEST(RunGitWin32, MoreOutputThanAPipeHoldsOnBothStreamsDoesNotStall) {
    const FakeGitOnPath fake;
    const ScopedEnv err("FAKE_GIT_STDERR_BYTES", "1048576");
    const ScopedEnv out("FAKE_GIT_STDOUT_BYTES", "1048576");
    const ScopedEnv code("FAKE_GIT_EXIT", "1");
    const auto r = run_git(no_args, std::nullopt, 30s);
    ASSERT_FALSE(r);
    const auto* nz = std::get_if<GitRunError::Nonzero>(&r.error().kind);
    ASSERT_NE(nz, nullptr);
    EXPECT_EQ(nz->stderr_text.size(), 1048576u);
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
