// run_git on every platform, against the fake git of the platform: what does
// not depend on how the system starts, waits for or ends a process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/run_git_test.hpp"

namespace kiv::detail {

// Lives in the namespace of PipeWait, where gtest finds it by argument-dependent lookup. The stop
// flag is tested first because a stopped wait has no time either and would otherwise print as
// "wait until ready".
inline void PrintTo(const PipeWait& w, std::ostream* os) {
    if (w.stop) *os << "stop";
    else if (w.wait) *os << "wait " << w.wait->count() << " ms";
    else *os << "wait until ready";
}

}  // namespace kiv::detail

namespace {

using namespace std::chrono_literals;
using namespace kiv::test;
using kiv::GitRunError;
using kiv::run_git;
namespace fs = std::filesystem;

struct OutcomeCase {
    const char* name;
    const char* out_hex;
    const char* err_hex;
    const char* exit;
    GitResult expected;
};

// Success gives stdout decoded and trimmed at both ends; failure gives stderr untrimmed and drops
// stdout, as in the case that exits with 3. Bytes that are not UTF-8 become U+FFFD on either
// stream. Those literals are split before b because \x takes every hex digit after it, and b is
// one.
TEST(RunGit, ClassifiesExitStatusAndDecodesOutput) {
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
        {"usage error is an exit code, not a signal", "", "75736167653a206769740a", "129",
         nonzero("usage: git\n", 129)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv out("FAKE_GIT_STDOUT_HEX", c.out_hex);
        const ScopedEnv err("FAKE_GIT_STDERR_HEX", c.err_hex);
        const ScopedEnv code("FAKE_GIT_EXIT", c.exit);
        EXPECT_EQ(run_git(no_args, std::nullopt, 10s), c.expected);
    }
}

TEST(RunGit, MissingGitIsSpawnFailed) {
    const NoGitOnPath no_git;
    EXPECT_EQ(run_git(no_args, std::nullopt, 5s),
              GitResult(std::unexpected(GitRunError{GitRunError::SpawnFailed{}})));
}

TEST(RunGit, InputIsWrittenAndClosed) {
    const FakeGitOnPath fake;
    const ScopedEnv echo("FAKE_GIT_ECHO_STDIN", "1");
    const std::string big(4 << 20, 'x');  // far more than a pipe holds, both ways
    EXPECT_EQ(run_git(no_args, bytes_of("piped input\n"), 10s), GitResult("piped input"));
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult(""));
    // Writing all 4194304 bytes before reading any could block both sides: the fake on its full
    // output, run_git on its full input.
    const auto r = run_git(no_args, bytes_of(big), 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), big.size());
}

// Writing to a pipe whose reader has closed it fails. That failure must not replace the result:
// the exit code 4 is what the caller gets.
TEST(RunGit, InputThatIsNeverReadIsIgnored) {
    const FakeGitOnPath fake;
    const ScopedEnv close_in("FAKE_GIT_CLOSE_STDIN", "1");
    const ScopedEnv code("FAKE_GIT_EXIT", "4");
    const std::string big(4 << 20, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(big), 10s), nonzero("", 4));
}

// End of file on both outputs is not the end of the work: the input still has to be written in
// full. The count goes to a file because the fake has no output left to print it on.
TEST(RunGit, InputIsWrittenAfterGitClosesItsOutputs) {
    const FakeGitOnPath fake;
    const fs::path count = fake.dir() / "count";
    const ScopedEnv reader("FAKE_GIT_COUNT_STDIN", count.string());
    const std::string input(1'000'000, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(input), 30s), GitResult(""));
    EXPECT_EQ(read_file(count), "1000000");
}

// Reading one stream to its end before the other would leave git blocked on the full one. The exit
// code 1 makes the result an error, which holds stderr, so its size shows that all 1048576 bytes
// came through.
TEST(RunGit, MoreOutputThanAPipeHoldsOnBothStreamsDoesNotStall) {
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

TEST(RunGit, EndingTheRunningGitsLeavesLaterRunsAlone) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "ok\n");
    // No git of this test runs yet, and the call must leave no lasting mark that ends the next
    // one.
    kiv::terminate_running_gits();
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult("ok"));
}

TEST(CommunicateDeadline, ServesThePipesToEndOfFileThenForTheGraceAtMost) {
    using kiv::detail::PipeState;
    using kiv::detail::PipeWait;
    using Ms = std::chrono::milliseconds;
    // A made-up moment: next_pipe_wait gets its now as an argument, so grace periods and hours
    // pass without sleeping.
    const auto end = std::chrono::steady_clock::time_point{} + 1h;
    constexpr Ms grace{1000};
    constexpr Ms poll = kiv::detail::pipe_poll_interval;
    constexpr Ms forever = kiv::detail::until_end_of_file;
    const PipeWait stop{.stop = true, .wait = std::nullopt};
    const auto wait = [](std::optional<Ms> w) { return PipeWait{.stop = false, .wait = w}; };
    struct Case {
        const char* name;
        // After the end time and the grace come three flags. As the cases use them, they tell
        // whether an abandon flag is watched, whether it is set, and whether the wait itself
        // notices that git ended.
        PipeState state;
        std::chrono::steady_clock::duration since_end;
        PipeWait expected;
    };
    // While git runs, no grace counts down. Once it has ended, 1000 ms less 300 leaves 700, and
    // 699.5 is rounded up to 700 so that the wait does not wake before the grace is over. A
    // watched flag caps each wait at the poll, unless less is left: after 995 ms it is 5.
    const Case cases[] = {
        {"running: until a pipe is ready or it ends",
         {std::nullopt, grace, true, false, true}, {}, wait(std::nullopt)},
        {"running, its end unseen by the wait: look again",
         {std::nullopt, grace, false, false, false}, {}, wait(poll)},
        {"running, abandoned: served until it ends",
         {std::nullopt, grace, true, true, true}, {}, wait(std::nullopt)},
        {"ended: the rest of the grace", {end, grace, false, false, true}, 300ms, wait(700ms)},
        {"ended, a part of a millisecond left counts whole",
         {end, grace, false, false, true}, 300ms + 500us, wait(700ms)},
        {"ended, flag watched: look at it again",
         {end, grace, true, false, true}, 300ms, wait(poll)},
        {"ended, less left than the poll", {end, grace, true, false, true}, 995ms, wait(5ms)},
        {"ended, grace over", {end, grace, false, false, true}, grace, stop},
        {"ended, abandoned", {end, grace, true, true, true}, 0ms, stop},
        {"ended, to end of file", {end, forever, false, false, true}, 1h, wait(std::nullopt)},
        {"ended, to end of file, flag watched", {end, forever, true, false, true}, 1h, wait(poll)},
        {"ended, to end of file, abandoned", {end, forever, true, true, true}, 0ms, stop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::detail::next_pipe_wait(c.state, end + c.since_end), c.expected);
    }
}

TEST(RunGit, DiagnosticTexts) {
    constexpr int sigkill = 9;
    EXPECT_EQ(kiv::diagnostic({GitRunError::SpawnFailed{}}), "SpawnFailed");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Timeout{}}), "Timeout");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"fatal: \"x\"\\y\n"}}),
              "Nonzero { stderr: \"fatal: \\\"x\\\"\\\\y\\n\" }");
    // Exit code and signal stay out of the text: code 129 and signal 9 read the same.
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"x", 129, 0}}), "Nonzero { stderr: \"x\" }");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"x", 0, sigkill}}), "Nonzero { stderr: \"x\" }");
    // The text inside the brackets comes from the system and can differ by platform, so only the
    // frame is checked.
    const std::string io =
        kiv::diagnostic({GitRunError::Io{std::make_error_code(std::errc::no_child_process)}});
    EXPECT_TRUE(io.starts_with("Io(")) << io;
    EXPECT_TRUE(io.ends_with(")")) << io;
}

}  // namespace
