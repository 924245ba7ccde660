/*
 * Checks the test harness from outside: a small demo program built on it runs as a child process,
 * and its exit status and captured output are compared with what a person or tool would see. The
 * demo holds four tests, of which two pass, one fails and one is ignored, and the expected counts
 * all rest on that. The lock that serialises tests is instead called directly, from several
 * threads of this process. There a broken lock can show as a hang in join and not only as a failed
 * check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness/harness.hpp"
#include "common/test_support.hpp"

namespace {

using kiv::test::ProgramResult;
using kiv::test::run_program;

// Takes the arguments by value because the program's path has to be put in front of them before
// the run.
ProgramResult demo(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_HARNESS_DEMO);
    return run_program(args);
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(Harness, ReportsEachOutcomeAndFailsTheRunWhenATestFails) {
    const auto r = demo({});
    // A failing test makes the whole run end with 101, while a run with no failure ends with 0,
    // even if tests were ignored or filtered out.
    EXPECT_EQ(r.status, 101);
    // The announced number includes the ignored test, which is selected but not run.
    EXPECT_TRUE(r.out.starts_with("\nrunning 4 tests\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "test demo_passes ... ok\n"));
    EXPECT_TRUE(contains(r.out, "test demo_fails ... FAILED\n"));
    EXPECT_TRUE(contains(r.out, "test demo_ignored ... ignored, not today\n"));
    // The failure shows its message and both values of the equality.
    EXPECT_TRUE(contains(r.out, "---- demo_fails stdout ----\n"));
    EXPECT_TRUE(contains(r.out, "values differ\n  left: \"left\"\n right: \"right\"\n"));
    EXPECT_TRUE(contains(r.out, "failures:\n    demo_fails\n"));
    // The text stops before the duration, which differs from run to run. The two passes are
    // demo_passes and demo_writes_output.
    EXPECT_TRUE(contains(r.out, "test result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; "
                                "0 filtered out; finished in "));
}

struct SelectionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Looked for as a part of the output, so a row may give just the start of the counts.
    const char* summary;
};

// In the rows with full counts, passed, failed, ignored and filtered out add up to four. Skipping
// "fails" leaves two passes and one ignored, with one filtered out. The ignored test fails once it
// is really run, which is why --ignored ends with 101. After "--", even "--exact" is a name
// filter, and it matches nothing.
TEST(Harness, SelectsTestsByFilters) {
    const SelectionCase cases[] = {
        {"substring filter", {"passes"}, 0, "1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"any of several filters", {"passes", "writes"}, 0, "2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out"},
        {"filter matching nothing", {"nothing-like-this"}, 0, "0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {"exact needs the whole name", {"--exact", "demo_pass"}, 0, "0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {"exact whole name", {"--exact", "demo_passes"}, 0, "1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"skip removes by substring", {"--skip", "fails"}, 0, "2 passed; 0 failed; 1 ignored; 0 measured; 1 filtered out"},
        {"repeated skip", {"--skip=fails", "--skip", "writes"}, 0, "1 passed; 0 failed; 1 ignored; 0 measured; 2 filtered out"},
        {"ignored runs only ignored tests", {"--ignored"}, 101, "0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"include-ignored runs them too", {"--include-ignored", "ignored"}, 101, "0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"bench runs no test", {"--bench"}, 0, "0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {"test and threads", {"--test", "--test-threads", "2", "--skip", "fails"}, 0, "2 passed; 0 failed; 1 ignored"},
        {"options after -- are filters", {"--", "--exact"}, 0, "0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = demo(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.out, c.summary)) << r.out;
    }
}

TEST(Harness, ListsTestsWithoutRunningThem) {
    const auto all = demo({"--list"});
    EXPECT_EQ(all.status, 0);
    // Compared whole, so a heading or a result line from a test that ran would fail it. The
    // ignored test is listed like the others.
    EXPECT_EQ(all.out,
              "demo_passes: test\ndemo_fails: test\ndemo_ignored: test\ndemo_writes_output: test\n"
              "\n4 tests, 0 benchmarks\n");
    // The listing obeys the same selection as a run, and the count line uses the singular for one
    // test.
    const auto ignored = demo({"--list", "--ignored"});
    EXPECT_EQ(ignored.out, "demo_ignored: test\n\n1 test, 0 benchmarks\n");
}

TEST(Harness, CapturesOutputUnlessToldOtherwise) {
    // This test passes, so what it wrote is held back from both streams of the program.
    const auto captured = demo({"writes"});
    EXPECT_FALSE(contains(captured.out, "from the test"));
    EXPECT_FALSE(contains(captured.err, "from the test"));

    // Captured text is part of the report: what the test wrote to stderr also appears on the
    // program's stdout.
    const auto shown = demo({"writes", "--show-output"});
    EXPECT_TRUE(contains(shown.out, "successes:\n\n---- demo_writes_output stdout ----\n"));
    EXPECT_TRUE(contains(shown.out, "to stdout from the test\n"));
    EXPECT_TRUE(contains(shown.out, "to stderr from the test\n"));

    // Without capture each text keeps its own stream, so the stderr line must be found in err.
    for (const char* flag : {"--no-capture", "--nocapture"}) {
        SCOPED_TRACE(flag);
        const auto open = demo({"writes", flag});
        EXPECT_TRUE(contains(open.out, "to stdout from the test\n"));
        EXPECT_TRUE(contains(open.err, "to stderr from the test\n"));
    }
}

TEST(Harness, TerseFormatPrintsOneCharacterPerTest) {
    // The first element spells out its type because the element type is deduced from it; the bare
    // braces after it could not supply one.
    for (const auto& args : {std::vector<std::string>{"-q"}, {"--quiet"}, {"--format", "terse"}}) {
        SCOPED_TRACE(args.front());
        auto with_filter = args;
        with_filter.push_back("passes");
        const auto r = demo(with_filter);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, "\nrunning 1 test\n.\n")) << r.out;
    }
    // Colour has to be forced here, since the output is collected by the test and does not go to a
    // terminal.
    const auto colored = demo({"--color", "always", "passes"});
    EXPECT_TRUE(contains(colored.out, "\x1b[32mok\x1b[0m"));
}

// Covers unknown options, missing values, values out of range or of the wrong form, and a value
// given to an option that takes none.
TEST(Harness, RejectedCommandLinesRunNothing) {
    const std::vector<std::vector<std::string>> rejected = {
        {"--bogus"},          {"-x"},
        {"--test-threads"},   {"--test-threads", "0"},
        {"--test-threads=abc"}, {"--format", "json"},
        {"--color", "red"},   {"--skip"},
        {"--list=yes"},
    };
    for (const auto& args : rejected) {
        // Two rows may start with the same option, so the value is added to the trace where there
        // is one.
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const auto r = demo(args);
        EXPECT_EQ(r.status, 101);
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        // Empty output, without even the "running" line, shows that the command line is rejected
        // before any test starts.
        EXPECT_EQ(r.out, "");
    }
}

TEST(Harness, HelpAndDeprecatedLogfile) {
    for (const char* flag : {"-h", "--help"}) {
        const auto r = demo({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, "Usage: ")) << r.out;
    }
    const kiv::test::TempDir tmp;
    const auto log = tmp.path() / "log";
    // The option still works while it warns: the run succeeds, the notice goes to stderr and the
    // log gets one line per result.
    const auto r = demo({"--logfile", log.string(), "passes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "deprecated"));
    EXPECT_EQ(kiv::test::read_file(log), "ok demo_passes\n");
}

TEST(SerialLock, SerialisesHoldersOfOneNameOnly) {
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto lock = kiv::test::serial_lock("");
                // fetch_add returns the count before this thread was added, so anything but 0
                // means that another holder was inside at the same time.
                if (inside.fetch_add(1) != 0) ++overlap;
                // Gives the other threads a chance to run while the lock is held, which makes an
                // overlap likelier to show if the lock does not keep them out.
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlap, 0);

    const auto a = kiv::test::serial_lock("a");
    std::thread other([] { const auto b = kiv::test::serial_lock("b"); });
    other.join();  // would deadlock if names shared one lock
}

TEST(SerialLock, IsReleasedWhenTheBodyFails) {
    try {
        const auto lock = kiv::test::serial_lock("released");
        // Leaves the block by throwing Failure, so the lock can be released only by its destructor
        // during unwinding.
        kiv::test::fail("stop");
    } catch (const kiv::test::Failure&) {
    }
    // Taking the same name from another thread proves the release. If the lock were still held,
    // join would never return, so a break shows as a hang.
    std::thread other([] { const auto lock = kiv::test::serial_lock("released"); });
    other.join();
}

}  // namespace
