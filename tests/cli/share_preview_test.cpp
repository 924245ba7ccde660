// `kiv share` shows what a push would publish as the watch would judge it:
// a file is never called held back while the push it describes would take
// it, with real git and the kiv command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;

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

}  // namespace
