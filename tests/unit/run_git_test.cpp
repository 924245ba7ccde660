// run_git on every platform, against the fake git of the platform: what does
// not depend on how the system starts, waits for or ends a process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/test_support.hpp"
#include "unit/run_git_test.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kiv::testing;
using kiv::GitRunError;
using kiv::run_git;
namespace fs = std::filesystem;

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
    const auto r = run_git(no_args, bytes_of(big), 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), big.size());
}

TEST(RunGit, InputThatIsNeverReadIsIgnored) {
    const FakeGitOnPath fake;
    const ScopedEnv close_in("FAKE_GIT_CLOSE_STDIN", "1");
    const ScopedEnv code("FAKE_GIT_EXIT", "4");
    const std::string big(4 << 20, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(big), 10s), nonzero("", 4));
}

TEST(RunGit, InputIsWrittenAfterGitClosesItsOutputs) {
    const FakeGitOnPath fake;
    const fs::path count = fake.dir() / "count";
    const ScopedEnv reader("FAKE_GIT_COUNT_STDIN", count.string());
    const std::string input(1'000'000, 'x');
    EXPECT_EQ(run_git(no_args, bytes_of(input), 30s), GitResult(""));
    EXPECT_EQ(read_file(count), "1000000");
}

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
    EXPECT_TRUE(io.starts_with("Io(")) << io;
    EXPECT_TRUE(io.ends_with(")")) << io;
}

}  // namespace
