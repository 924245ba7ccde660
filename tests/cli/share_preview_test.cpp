// `kiv share` shows what a push would publish as the watch would judge it:
// a file is never called held back while the push it describes would take
// it, with real git and the kiv command.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using namespace std::chrono_literals;

// Waits up to 60 s for `done`.
bool eventually_true(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}


class SharePreview : public RealGit {
protected:
    ProgramResult share() {
        return run_program({"/usr/bin/env", "-C", worktree.string(), KIV_CLI, "share", "on", "--new-files"});
    }
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

constexpr std::string_view token = "ghp_R7f2Kq9xLm3Vb8Nc1Zt6Yw4Hs0Dj5Pg2Ea9U";

TEST_F(SharePreview, AFileInTheCommitsToPushStopsThePushRatherThanBeingCalledHeldBack) {
    commit_file(worktree, "keys.md", "token " + std::string(token) + "\n", "keys");
    write_file(worktree / "keys.md", "token " + std::string(token) + "\nand more\n");
    const auto shown = share();
    EXPECT_TRUE(contains(shown.out, "would push, but for what follows: 1 commit of yours")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "push stops: your commits add a file kiv holds back, and it pushes none of them: " +
                                        git_stdout(worktree, {"rev-parse", "--short=7", "HEAD"}) + " adds 'keys.md' ("))
        << shown.out;
    EXPECT_TRUE(contains(shown.out, "'git rebase -i origin/" + branch + "'")) << shown.out;
    EXPECT_FALSE(contains(shown.out, "would push besides")) << shown.out;
}

TEST_F(SharePreview, AHeldBackChangeToAFileWhoseCommittedVersionGoesSaysSo) {
    commit_file(worktree, "notes.md", "no token yet\n", "notes");
    write_file(worktree / "notes.md", "token " + std::string(token) + "\n");
    write_file(worktree / "daily (your copy).md", "kiv's copy\n");
    const auto shown = share();
    EXPECT_TRUE(contains(shown.out, "would push besides: 1 commit of yours")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "held back: 'notes.md' (it holds a private key, a password or an access token), "
                                    "but the push takes the version your commit " +
                                        git_stdout(worktree, {"rev-parse", "--short=7", "HEAD"}) + " holds\n"))
        << shown.out;
    EXPECT_TRUE(contains(shown.out, "waits: 'daily (your copy).md' (a copy kiv made")) << shown.out;
    EXPECT_FALSE(contains(shown.out, "'daily (your copy).md',")) << shown.out;
}

// The watch says once why it pushes nothing, however often a pull renames
// the commit, and goes on pulling; origin gets nothing of the commit.
TEST_F(SharePreview, AWatchSaysOnceWhyItPushesNothingAndKeepsPulling) {
    commit_file(worktree, "ci-notes.md", "token " + std::string(token) + "\n", "ci");
    ASSERT_EQ(run_program({"/usr/bin/env", "-C", worktree.string(), KIV_CLI, "share", "on", "--yes"}).status, 0);
    const fs::path err = tmp.path() / "watch.err";
    auto watch = kiv::detail::Process::spawn(
        {"/bin/sh", "-c",
         "cd '" + worktree.string() + "' && exec '" + KIV_CLI + "' watch --interval 1s --settle 1s >/dev/null 2>'" +
             err.string() + "'"},
        {});
    ASSERT_TRUE(watch);
    const std::string said = "your commits add a file kiv holds back";
    EXPECT_TRUE(eventually_true([&] { return count_of(read_file(err), said) > 0; })) << read_file(err);
    // Each change from the desk is pulled, the person's commit rebased onto
    // it (a new id), and a push tried after: once the third has arrived,
    // the pushes after the first two have run.
    for (const char* desk : {"from the desk\n", "again from the desk\n", "once more\n"}) {
        push_change(desk);
        EXPECT_TRUE(eventually_true([&] { return read_file(worktree / "seed.txt") == desk; })) << read_file(err);
    }
    watch->kill_and_reap();
    EXPECT_EQ(count_of(read_file(err), said), 1u) << read_file(err);
    EXPECT_NE(git_output(remote, {"cat-file", "-e", branch + ":ci-notes.md"}).status, 0);
    EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:ci-notes.md"}), "token " + std::string(token));
}

}  // namespace
