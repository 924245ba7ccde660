// run_git under Wine against the real Linux git, through the test bridge
// (tests/bridge/): real commands in a Windows folder, input, and a time limit
// that ends git on the Linux side too. Skipped when no bridge runs
// (KIV_GIT_BRIDGE_PORT unset): cmake/wine-test.sh starts one.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <kiv/git/run_git.hpp>
#include "common/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::run_git;
using kiv::test::ScopedEnv;
using kiv::test::TempDir;
namespace fs = std::filesystem;
using GitResult = std::expected<std::string, GitRunError>;

std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

// The bridge copied first on PATH as git.exe.
class BridgeOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kiv::test::get_env("KIV_GIT_BRIDGE_PORT"))
            GTEST_SKIP() << "no git bridge running (KIV_GIT_BRIDGE_PORT unset)";
        fs::create_directory(tmp.path() / "bin");
        kiv::test::place_as_git(KIV_GIT_BRIDGE, tmp.path() / "bin");
        path.emplace("PATH", (tmp.path() / "bin").string());
    }

    TempDir tmp;
    std::optional<ScopedEnv> path;
};

TEST_F(BridgeOnPath, RealGitRunsInAWindowsFolder) {
    const fs::path repo = tmp.path() / u8"r\u00e9po";
    fs::create_directory(repo);
    ASSERT_EQ(run_git({{"-C", repo.string(), "init", "-q"}}, std::nullopt, 60s), GitResult(""));
    EXPECT_TRUE(fs::exists(repo / ".git" / "HEAD"));
    EXPECT_EQ(run_git({{"-C", repo.string(), "rev-parse", "--is-inside-work-tree"}}, std::nullopt, 60s),
              GitResult("true"));
    EXPECT_EQ(run_git({{"-C", repo.string(), "hash-object", "--stdin"}}, bytes_of("hello\n"), 60s),
              GitResult("ce013625030ba8dba906f756967f9e9ca394464a"));
    const auto r = run_git({{"-C", repo.string(), "rev-parse", "HEAD"}}, std::nullopt, 60s);
    ASSERT_FALSE(r);
    const auto* nz = std::get_if<GitRunError::Nonzero>(&r.error().kind);
    ASSERT_NE(nz, nullptr);
    EXPECT_EQ(nz->exit_code, 128);
    EXPECT_NE(nz->stderr_text.find("HEAD"), std::string::npos) << nz->stderr_text;
}

TEST_F(BridgeOnPath, ARequestWithoutThisRunsTokenRunsNothing) {
    const fs::path repo = tmp.path() / "repo";
    for (const char* token : {"", "0123456789abcdef0123456789abcdef"}) {
        SCOPED_TRACE(token);
        const ScopedEnv wrong("KIV_GIT_BRIDGE_TOKEN", token);
        EXPECT_FALSE(run_git({{"init", "-q", repo.string()}}, std::nullopt, 60s));
        EXPECT_FALSE(fs::exists(repo));
    }
}

TEST_F(BridgeOnPath, TimeLimitEndsTheRealGitAndWhatItStarted) {
    const fs::path repo = tmp.path() / "repo";
    fs::create_directory(repo);
    ASSERT_TRUE(run_git({{"-C", repo.string(), "init", "-q"}}, std::nullopt, 60s));
    // An alias whose shell outlives the limit, then leaves a mark.
    const std::vector<std::string> args = {"-C", repo.string(), "-c",
                                           "alias.linger=!sleep 3; touch lingered", "linger"};
    EXPECT_EQ(run_git(args, std::nullopt, 500ms),
              GitResult(std::unexpected(GitRunError{GitRunError::Timeout{}})));
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(fs::exists(repo / "lingered"));
}

}  // namespace
