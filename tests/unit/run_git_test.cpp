// run_git on every platform, against the fake git of the platform: what does
// not depend on how the system starts, waits for or ends a process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "git/run_deadline.hpp"
#include "unit/run_git_test.hpp"

namespace kiv::detail {

// Stop is tested first because a stopping PipeWait has no time either: an empty wait means "no
// time limit" only while stop is false. It stands in the namespace of PipeWait so that gtest finds
// it by argument-dependent lookup.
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

// The two outputs are written as hex because they travel in environment variables: hex stays plain
// ASCII even where the bytes are no valid UTF-8.
struct OutcomeCase {
    const char* name;
    const char* out_hex;
    const char* err_hex;
    const char* exit;
    // The whole result is compared, so a row fixes both the text of a success and the stderr and
    // exit code of a failure.
    GitResult expected;
};

TEST(RunGit, ClassifiesExitStatusAndDecodesOutput) {
    const FakeGitOnPath fake;
    // Standard output loses the white space at its ends but keeps inner line breaks, while the
    // stderr of a failure keeps its final one: "fail\n" stays "fail\n". Bytes that are no UTF-8
    // become U+FFFD instead of failing the run, on either stream.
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

// A git that cannot be started has its own error kind, so callers can tell it from a git that ran
// and exited non-zero.
TEST(RunGit, MissingGitIsSpawnFailed) {
    const NoGitOnPath no_git;
    EXPECT_EQ(run_git(no_args, std::nullopt, 5s),
              GitResult(std::unexpected(GitRunError{GitRunError::SpawnFailed{}})));
}

TEST(RunGit, InputIsWrittenAndClosed) {
    const FakeGitOnPath fake;
    const ScopedEnv echo("FAKE_GIT_ECHO_STDIN", "1");
    // 4 << 20 is 4194304 bytes. The fake echoes them, so run_git has to read while it writes: if
    // it wrote all the input first, both sides would block on full pipes until the limit.
    const std::string big(4 << 20, 'x');  // far more than a pipe holds, both ways
    EXPECT_EQ(run_git(no_args, bytes_of("piped input\n"), 10s), GitResult("piped input"));
    // Without input git must still meet an end of file. The empty result shows that the echo ended
    // by itself and not at the 10 s limit.
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult(""));
    const auto r = run_git(no_args, bytes_of(big), 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), big.size());
}

// With its reader gone, a write of this size fails. That failure must not hide how git ended, so
// the result is still exit code 4 with empty stderr.
TEST(RunGit, InputThatIsNeverReadIsIgnored) {
    const FakeGitOnPath fake;
    const ScopedEnv close_in("FAKE_GIT_CLOSE_STDIN", "1");
    const ScopedEnv code("FAKE_GIT_EXIT", "4");
    const std::string big(4 << 20, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(big), 10s), nonzero("", 4));
}

// End of file on both outputs does not mean that git is done. The input is larger than a pipe
// usually holds, so run_git must go on writing after the outputs close, or the count would fall
// short of 1000000.
TEST(RunGit, InputIsWrittenAfterGitClosesItsOutputs) {
    const FakeGitOnPath fake;
    // The count goes to a file because the fake has no open output left to report it on.
    const fs::path count = fake.dir() / "count";
    const ScopedEnv reader("FAKE_GIT_COUNT_STDIN", count.string());
    const std::string input(1'000'000, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(input), 30s), GitResult(""));
    EXPECT_EQ(read_file(count), "1000000");
}

// Both streams must be drained together. Reading one to its end before the other would leave git
// blocked on the full second pipe, and the run would end as a timeout. Exit code 1 makes the
// result carry stderr, whose full 1048576 bytes are then checked.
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

// Ending the running gits acts on those that run at the time of the call. With none running it
// must leave nothing behind that would end the next run.
TEST(RunGit, EndingTheRunningGitsLeavesLaterRunsAlone) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "ok\n");
    kiv::terminate_running_gits();
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult("ok"));
}

TEST(CommunicateDeadline, ServesThePipesToEndOfFileThenForTheGraceAtMost) {
    using kiv::detail::PipeState;
    using kiv::detail::PipeWait;
    using Ms = std::chrono::milliseconds;
    // A made-up moment stands in for git's end, so the table needs no real clock and no sleeping.
    const auto end = std::chrono::steady_clock::time_point{} + 1h;
    constexpr Ms grace{1000};
    constexpr Ms poll = kiv::detail::pipe_poll_interval;
    constexpr Ms forever = kiv::detail::until_end_of_file;
    const PipeWait stop{.stop = true, .wait = std::nullopt};
    const auto wait = [](std::optional<Ms> w) { return PipeWait{.stop = false, .wait = w}; };
    struct Case {
        const char* name;
        // In order: when git ended (empty while it runs), the grace after that, whether an abandon
        // flag is watched, whether it is set, and whether the wait itself notices git's end.
        PipeState state;
        std::chrono::steady_clock::duration since_end;
        PipeWait expected;
    };
    // After the end the wait is what is left of the grace, cut to the poll interval if a flag is
    // watched: 1000 - 995 leaves 5 ms. A remainder of 699.5 ms rounds up to 700, since rounding
    // down would turn the last fraction into waits of 0 ms. Abandoning stops the service only once
    // git has ended.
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
        // For the running rows since_end is zero and the time passed in has no bearing, as their
        // state holds no end to measure from.
        EXPECT_EQ(kiv::detail::next_pipe_wait(c.state, end + c.since_end), c.expected);
    }
}

// A transfer: with a limit on silence, git runs as long as it keeps writing,
// is ended when it stops, and is ended at the overall limit however live;
// a plain limit still counts from the start. The fake writes a byte every
// 200 ms for "trickle" ms, then sleeps. The limit is 2 s, ten times the
// fake's pauses, so that a busy machine (or Wine starting the fake) cannot
// pass for a silent git; the bounds are generous on purpose.
TEST(RunGit, ALimitOnSilenceEndsGitOnlyWhenItStopsWriting) {
    const FakeGitOnPath fake;
    struct Case {
        const char* name;
        const char* trickle_ms;
        const char* then_sleep_ms;
        bool on_silence;
        std::chrono::nanoseconds overall;
        bool finishes;
        bool overall_ran_out;
    };
    // Against the 2 s limit, 5000 ms of trickle is live for 2.5 limits yet finishes, because each
    // byte restarts the count. The second row falls silent after about 0.6 s and is cut about 2 s
    // later. The last row writes just as the first does, but is cut at 2 s.
    const Case cases[] = {
        {"live for two and a half limits: not cut", "5000", "0", true, 1h, true, false},
        {"silent after a while: cut", "600", "20000", true, 1h, false, false},
        {"live past the overall limit: cut", "20000", "0", true, 3s, false, true},
        {"a plain limit counts from the start, live or not", "5000", "0", false, 1h, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv trickle("FAKE_GIT_TRICKLE_MS", c.trickle_ms);
        const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", c.then_sleep_ms);
        std::string heard;
        const kiv::GitRunOptions options{
            .limit_on_silence = c.on_silence,
            .overall_limit = c.overall,
            .on_stderr = [&heard](std::string_view bytes) { heard += bytes; },
        };
        const auto start = std::chrono::steady_clock::now();
        const auto r = kiv::run_git_output(no_args, std::nullopt, 2s, {}, options);
        // The bound lies below the 20 s that the second and third rows would take if left alone,
        // so it also proves that they were cut.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        if (c.finishes) {
            ASSERT_TRUE(r) << kiv::diagnostic(r.error());
            EXPECT_EQ(r->exit_code, 0);
            // One byte each 200 ms for 5000 ms makes 25.
            EXPECT_EQ(r->err, std::string(25, '.'));
            EXPECT_EQ(heard, r->err);
            continue;
        }
        ASSERT_FALSE(r);
        const auto* t = std::get_if<GitRunError::Timeout>(&r.error().kind);
        ASSERT_NE(t, nullptr) << kiv::diagnostic(r.error());
        EXPECT_EQ(t->overall, c.overall_ran_out);
        // A timeout keeps the stderr that came before the cut, and the callback has heard exactly
        // the same bytes.
        EXPECT_EQ(heard, t->stderr_text);
    }
}

// The callback hears git's standard error while git runs: here it ends the
// run on the first byte, long before the fake's sleep or the limit would.
TEST(RunGit, StandardErrorIsHeardAsItArrives) {
    const FakeGitOnPath fake;
    const ScopedEnv err("FAKE_GIT_STDERR", "Receiving objects:  1% (1/100)\r");
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "60000");
    int pieces = 0;
    const kiv::GitRunOptions options{.on_stderr = [&pieces](std::string_view) {
        // Only the first piece ends the run. More may still arrive while git is going down, so the
        // count is checked as at least one.
        if (pieces++ == 0) kiv::terminate_running_gits();
    }};
    const auto start = std::chrono::steady_clock::now();
    const auto r = kiv::run_git_output(no_args, std::nullopt, 120s, {}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_FALSE(r);
    // A run ended this way reports Timeout, although its own limit of 120 s is far off.
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
    EXPECT_GE(pieces, 1);
}

// With a limit on silence the deadline is the last sign of life plus the limit, capped at the
// start plus the overall limit. Heard at 3599 s with a limit of 30 s would give 3629 s, so the cap
// of 3600 s wins and ran_into_overall is true.
TEST(RunDeadline, SilenceMovesTheDeadlineOnUpToTheOverallLimit) {
    using kiv::detail::RunLimits;
    const auto t0 = kiv::detail::RunClock::time_point{} + 1h;
    struct Case {
        const char* name;
        RunLimits limits;
        std::chrono::nanoseconds heard_after;
        std::chrono::nanoseconds deadline_after;
        bool overall;
    };
    const auto forever = std::chrono::nanoseconds::max();
    const Case cases[] = {
        {"plain: from the start, whatever was heard", {30s, false, 1h}, 20s, 30s, false},
        {"silence, nothing heard yet", {30s, true, 1h}, 0s, 30s, false},
        {"silence, heard at 20 s", {30s, true, 1h}, 20s, 50s, false},
        {"silence, heard just before the cap", {30s, true, 1h}, 1h - 1s, 1h, true},
        {"silence, the cap shorter than the limit", {30s, true, 10s}, 0s, 10s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock's tick may be coarser than a nanosecond, and such a conversion needs an
        // explicit cast.
        const auto heard = t0 + std::chrono::duration_cast<kiv::detail::RunClock::duration>(c.heard_after);
        EXPECT_EQ(kiv::detail::run_deadline(c.limits, t0, heard),
                  t0 + std::chrono::duration_cast<kiv::detail::RunClock::duration>(c.deadline_after));
        EXPECT_EQ(kiv::detail::ran_into_overall(c.limits, t0, heard), c.overall);
    }
    SCOPED_TRACE("a limit too large to represent is no limit");
    // Adding the largest duration to t0 would overflow, so the deadline must stay at the clock's
    // maximum. The overall limit of 0 s also shows that a plain limit ignores it; otherwise the
    // deadline would be t0 itself.
    EXPECT_EQ(kiv::detail::run_deadline({forever, false, 0s}, t0, t0), kiv::detail::RunClock::time_point::max());
    EXPECT_EQ(kiv::detail::run_deadline({forever, true, forever}, t0, t0),
              kiv::detail::RunClock::time_point::max());
}

// The text of a Nonzero shows stderr alone, with quotes, backslashes and line breaks escaped. Exit
// code 129 and signal 9 print alike, so whoever needs them must read the fields.
TEST(RunGit, DiagnosticTexts) {
    constexpr int sigkill = 9;
    EXPECT_EQ(kiv::diagnostic({GitRunError::SpawnFailed{}}), "SpawnFailed");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Timeout{}}), "Timeout");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"fatal: \"x\"\\y\n"}}),
              "Nonzero { stderr: \"fatal: \\\"x\\\"\\\\y\\n\" }");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"x", 129, 0}}), "Nonzero { stderr: \"x\" }");
    EXPECT_EQ(kiv::diagnostic({GitRunError::Nonzero{"x", 0, sigkill}}), "Nonzero { stderr: \"x\" }");
    const std::string io =
        kiv::diagnostic({GitRunError::Io{std::make_error_code(std::errc::no_child_process)}});
    // Only the frame is checked, because the message inside comes from the system and differs
    // between platforms.
    EXPECT_TRUE(io.starts_with("Io(")) << io;
    EXPECT_TRUE(io.ends_with(")")) << io;
}

}  // namespace
