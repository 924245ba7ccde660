#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "git/run_git.hpp"
#include "common/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::run_git;
using kiv::testing::FakeGitOnPath;
using kiv::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;
using GitResult = std::expected<std::string, GitRunError>;

const std::vector<std::string> no_args = {"status"};

std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

bool has_unreaped_child() {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != 0;
}

// True once the process is gone or only a zombie waiting for its new parent.
bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (dead(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return dead(pid);
}

pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// A fake git that leaves a helper holding its pipes for 20 s: in git's own
// process group, or (`own_session`) in a session of its own.
class HelperHoldingPipes {
public:
    explicit HelperHoldingPipes(bool own_session)
        : child_(own_session ? "FAKE_GIT_SETSID_MS" : "FAKE_GIT_GRANDCHILD_MS", "20000"),
          file_("FAKE_GIT_PIDFILE", (fake_.dir() / "pid").string()) {}
    ~HelperHoldingPipes() { ::kill(pid(), SIGKILL); }
    HelperHoldingPipes(const HelperHoldingPipes&) = delete;
    HelperHoldingPipes& operator=(const HelperHoldingPipes&) = delete;
    [[nodiscard]] pid_t pid() const { return read_pid(fake_.dir() / "pid"); }

private:
    FakeGitOnPath fake_;
    ScopedEnv child_;
    ScopedEnv file_;
};

TEST(RunGit, MissingGitIsSpawnFailed) {
    const kiv::testing::NoGitOnPath no_git;
    const auto r = run_git(no_args, std::nullopt, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::SpawnFailed{}});
}

struct OutcomeCase {
    const char* name;
    const char* out;
    const char* err;
    const char* exit;
    GitResult expected;
};

TEST(RunGit, ClassifiesExitStatusAndDecodesOutput) {
    const FakeGitOnPath fake;
    const OutcomeCase cases[] = {
        {"word and line break", "main\n", "", "0", "main"},
        {"blanks, CR LF, inner break kept", "  a\r\nb\r\n", "", "0", "a\r\nb"},
        {"nothing printed", "", "", "0", ""},
        {"unicode white space trimmed", "\xE3\x80\x80x\xC2\xA0", "", "0", "x"},
        {"invalid UTF-8", "a\xFF" "b", "", "0", "a\xEF\xBF\xBD" "b"},
        {"non-zero keeps stderr whole", "discarded", "fatal: nope\n", "3",
         std::unexpected(GitRunError{GitRunError::Nonzero{"fatal: nope\n"}})},
        {"non-zero with empty stderr", "", "", "1",
         std::unexpected(GitRunError{GitRunError::Nonzero{""}})},
        {"stderr decoded lossily", "", "bad \xC0 byte", "128",
         std::unexpected(GitRunError{GitRunError::Nonzero{"bad \xEF\xBF\xBD byte"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv out("FAKE_GIT_STDOUT", c.out);
        const ScopedEnv err("FAKE_GIT_STDERR", c.err);
        const ScopedEnv code("FAKE_GIT_EXIT", c.exit);
        EXPECT_EQ(run_git(no_args, std::nullopt, 10s), c.expected);
    }
}

TEST(RunGit, PassesEachArgumentUnchanged) {
    const FakeGitOnPath fake;
    const auto log = fake.log();
    const std::vector<std::string> args = {"-C", "/a b/\xFF", "fetch", "origin", "$(touch x)"};
    ASSERT_TRUE(run_git(args, std::nullopt, 10s));
    EXPECT_EQ(kiv::testing::read_file(log), "-C\t/a b/\xFF\tfetch\torigin\t$(touch x)\n");
}

TEST(RunGit, TimeLimitKillsGitAndReportsTimeout) {
    const FakeGitOnPath fake;
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    const ScopedEnv ignore_term("FAKE_GIT_IGNORE_TERM", "1");
    const auto start = Clock::now();
    const auto r = run_git(no_args, std::nullopt, 200ms);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
}

TEST(RunGit, TimeoutKillsHelpersHoldingThePipes) {
    const HelperHoldingPipes helper(false);
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    const auto start = Clock::now();
    const auto r = run_git(no_args, std::nullopt, 200ms);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
    EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
}

TEST(RunGit, ProcessOutsideTheGroupCannotHoldTheCall) {
    const HelperHoldingPipes helper(true);
    const ScopedEnv out("FAKE_GIT_STDOUT", "done\n");
    const auto start = Clock::now();
    const auto r = run_git(no_args, std::nullopt, 30s);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r, GitResult("done"));
}

TEST(RunGit, TimeoutWinsOverExitZeroWhenTheLimitPassesFirst) {
    // git exits 0 at once, but a helper holds the pipes past the limit: the
    // watchdog fires during the wait, and its flag decides the result.
    const HelperHoldingPipes helper(true);
    const auto r = run_git(no_args, std::nullopt, 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
}

TEST(RunGit, InputIsWrittenAndClosed) {
    const FakeGitOnPath fake;
    const ScopedEnv echo("FAKE_GIT_ECHO_STDIN", "1");
    const std::string big(4 << 20, 'x');  // far more than a pipe holds, both ways
    EXPECT_EQ(run_git(no_args, bytes_of("piped input\n"), 10s),
              GitResult("piped input"));
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult(""));
    const auto r = run_git(no_args, bytes_of(big), 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), big.size());
}

TEST(RunGit, InputThatIsNeverReadIsIgnored) {
    const FakeGitOnPath fake;
    const ScopedEnv close_in("FAKE_GIT_CLOSE_STDIN", "1");
    const ScopedEnv code("FAKE_GIT_EXIT", "4");
    const std::string big(4 << 20, 'x');
    const auto r = run_git(no_args, bytes_of(big), 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Nonzero{""}});
}

TEST(RunGit, MoreStderrThanAPipeHoldsDoesNotStall) {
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

TEST(RunGit, ConcurrentRunsLeakNoDescriptorsOrZombies) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "ok\n");
    const std::size_t before = open_descriptors();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (run_git(no_args, std::nullopt, 30s) == GitResult("ok"))
                    ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 80);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(has_unreaped_child());
}

TEST(RunGit, DiagnosticTexts) {
    EXPECT_EQ(kiv::diagnostic({GitRunError::SpawnFailed{}}), "SpawnFailed");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Timeout{}}), "Timeout");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"fatal: \"x\"\\y\n"}}),
              "Nonzero { stderr: \"fatal: \\\"x\\\"\\\\y\\n\" }");
    const std::string io = kiv::diagnostic({GitRunError::Io{std::make_error_code(std::errc::no_child_process)}});
    EXPECT_TRUE(io.starts_with("Io(")) << io;
    EXPECT_TRUE(io.ends_with(")")) << io;
}

}  // namespace
