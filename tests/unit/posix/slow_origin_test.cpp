// A large pull over a slow link, with real git: origin's upload-pack passes
// its answer on a piece at a time, so the fetch lasts longer than its limit
// while bytes keep coming; a pull then succeeds, its progress heard line by
// line. An origin that goes quiet is still cut at about the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree.hpp>
#include "unit/printers.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::PullError;
using namespace kiv::test;

// Passes standard input on at most 16 KiB every 50 ms (about 300 KiB/s);
// with a number, stops passing anything on after that many pieces.
constexpr std::string_view slow_copy = R"(slow_copy() {
    i=0
    while n=$(dd bs=16384 count=1 status=none | tee /dev/fd/3 | wc -c) && [ "$n" -gt 0 ]; do
        i=$((i + 1))
        if [ -n "$1" ] && [ "$i" -ge "$1" ]; then sleep 60; fi
        sleep 0.05
    done
} 3>&1
)";

class SlowOrigin : public RealGit {
protected:
    // Origin gains about 2 MiB that compresses little, in a few large files:
    // fewer objects than git's fetch.unpackLimit, which git would unpack
    // with no progress at all on a pipe.
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        std::mt19937 random(7);
        fs::create_directories(seeder / "big");
        for (int f = 0; f < 8; ++f) {
            std::string text;
            for (int i = 0; i < 256 * 1024; ++i) text += static_cast<char>('a' + random() % 26);
            write_file(seeder / "big" / ("part-" + std::to_string(f) + ".txt"), text);
        }
        git_ok(seeder, {"add", "big"});
        git_ok(seeder, {"commit", "-qm", "much to receive"});
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    // The worktree's fetches reach origin through the slow copier.
    void slow_link(std::string_view stall_after = "") {
        const fs::path script = tmp.path() / "slow-upload-pack.sh";
        make_script(script, "#!/bin/sh\n" + std::string(slow_copy) + "git upload-pack \"$@\" | slow_copy " +
                                std::string(stall_after) + "\n");
        git_ok(worktree, {"config", "remote.origin.uploadpack", script.string()});
    }

    static void make_script(const fs::path& file, const std::string& text) {
        write_file(file, text);
        fs::permissions(file, fs::perms::owner_all);
    }

    kiv::PullOptions options(std::vector<std::string>& heard) const {
        kiv::PullOptions o = kiv::person_pull_options();
        // Longer than git's own second between two progress lines, shorter
        // than the transfer (2 MiB at about 300 KiB/s).
        o.fetch_limit = o.max_fetch_limit = 3s;
        o.progress = [&heard](std::string_view line) { heard.emplace_back(line); };
        return o;
    }
};

TEST_F(SlowOrigin, ATransferLongerThanTheLimitFinishesWhileBytesKeepComing) {
    slow_link();
    std::vector<std::string> heard;
    const auto start = std::chrono::steady_clock::now();
    const auto r = kiv::pull(kiv::PullRequest{worktree, branch, options(heard)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << kiv::describe_failure(r.error(), {worktree, branch, std::nullopt}).headline;
    EXPECT_TRUE(fs::exists(worktree / "big" / "part-7.txt"));
    // The point of the test: the fetch outlived its limit and still finished.
    EXPECT_GT(took, 3s);
    bool receiving = false;
    for (const auto& line : heard) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        receiving = receiving || line.starts_with("Receiving objects:");
    }
    EXPECT_TRUE(receiving) << heard.size() << " lines heard";
}

TEST_F(SlowOrigin, AnOriginThatGoesQuietIsCutAtAboutTheLimit) {
    slow_link("20");
    std::vector<std::string> heard;
    const auto start = std::chrono::steady_clock::now();
    const auto r = kiv::pull(kiv::PullRequest{worktree, branch, options(heard)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PullError::Kind::Timeout);
    EXPECT_EQ(r.error().step, kiv::PullStep::Fetch);
    EXPECT_EQ(r.error().limit, 3s);
    const auto* t = std::get_if<GitRunError::Timeout>(&r.error().git->kind);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->overall);
    EXPECT_TRUE(t->silent);
    // Said as a stall, not as a fetch that ran long.
    const auto told = kiv::describe_failure(r.error(), {worktree, branch, std::nullopt});
    EXPECT_EQ(told.headline, "origin sent nothing for 3 s part way through git fetch");
    EXPECT_FALSE(fs::exists(worktree / "big"));
}

TEST_F(SlowOrigin, AnOriginThatNeverAnswersIsCutAtAboutTheLimit) {
    const fs::path script = tmp.path() / "silent-upload-pack.sh";
    make_script(script, "#!/bin/sh\nsleep 60\nexec git upload-pack \"$@\"\n");
    git_ok(worktree, {"config", "remote.origin.uploadpack", script.string()});
    std::vector<std::string> heard;
    const auto start = std::chrono::steady_clock::now();
    const auto r = kiv::pull(kiv::PullRequest{worktree, branch, options(heard)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PullError::Kind::Timeout);
    EXPECT_EQ(r.error().step, kiv::PullStep::Fetch);
    const auto told = kiv::describe_failure(r.error(), {worktree, branch, std::nullopt});
    EXPECT_EQ(told.headline, "git fetch did not finish within 3 s");
    ASSERT_FALSE(told.hints.empty());
    EXPECT_TRUE(told.hints[0].starts_with("origin gave no answer in that time")) << told.hints[0];
    EXPECT_TRUE(heard.empty());
}

}  // namespace
