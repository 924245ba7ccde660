// origin refuses kiv's commits for one file in them: 'kiv share without
// FILE' makes them one commit without it, the next push takes the rest to
// origin, and the file stays in the worktree, out of kiv's commits. Real
// git, a bare origin whose check refuses the file, the kiv command and a
// watch as a person runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class LeaveOut : public RealGit {
protected:
    ProgramResult kiv(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "-C", worktree.string(), KIV_CLI});
        return run_program(args);
    }
    auto watch() {
        return kiv::detail::Process::spawn({"/bin/sh", "-c",
                                            "cd '" + worktree.string() + "' && exec '" + KIV_CLI +
                                                "' watch --interval 1s --settle 1s >'" + out.string() + "' 2>'" +
                                                err.string() + "'"},
                                           {});
    }
    std::string said() const { return read_file(out) + read_file(err); }
    std::string on_origin(const std::string& file) {
        return git_output(remote, {"show", branch + ":" + file}).out;
    }
    fs::path err = tmp.path() / "watch.err";
    fs::path out = tmp.path() / "watch.out";
};

TEST_F(LeaveOut, TheRestOfARefusedCommitReachesOriginAndTheFileStaysInTheWorktree) {
    // origin's check refuses any tip that holds a file of that name.
    write_file(remote / "hooks" / "pre-receive",
               "#!/bin/sh\nwhile read old new ref; do\n"
               "  if git ls-tree -r --name-only \"$new\" | grep -qx 'video.mov'; then\n"
               "    echo 'checks: video.mov is larger than this repository takes' >&2; exit 1\n  fi\ndone\n");
    fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    ASSERT_EQ(kiv({"share", "on", "--new-files", "--yes"}).status, 0);
    auto watching = watch();
    ASSERT_TRUE(watching);
    write_file(worktree / "seed.txt", "from the laptop\n");
    write_file(worktree / "video.mov", "a film\n");
    ASSERT_TRUE(eventually([&] { return contains(said(), "video.mov is larger"); }, 60s)) << said();
    // The hint names the one command, and it is what the person runs.
    EXPECT_TRUE(eventually([&] { return contains(said(), "'kiv share without FILE'"); }, 60s)) << said();
    const auto share = kiv({"share"});
    EXPECT_TRUE(contains(share.out, "'kiv share without FILE'")) << share.out;

    const auto left = kiv({"share", "without", "video.mov"});
    EXPECT_EQ(left.status, 0) << left.out << left.err;
    EXPECT_TRUE(contains(left.out, "without 'video.mov': it holds 'seed.txt'")) << left.out;
    EXPECT_TRUE(contains(left.out, "'kiv share with video.mov' lets it in again")) << left.out;
    EXPECT_TRUE(contains(left.out, "pushes go again")) << left.out;
    ASSERT_TRUE(eventually([&] { return on_origin("seed.txt") == "from the laptop\n"; }, 60s)) << said();

    // A later save goes too, and the file is never committed again.
    write_file(worktree / "seed.txt", "a later save\n");
    ASSERT_TRUE(eventually([&] { return on_origin("seed.txt") == "a later save\n"; }, 60s)) << said();
    watching->kill_and_reap();
    EXPECT_EQ(read_file(worktree / "video.mov"), "a film\n");
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "?? video.mov");
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), git_stdout(remote, {"rev-parse", branch}));
    EXPECT_EQ(git_stdout(worktree, {"log", "--format=%H", "--", "video.mov"}), "");
    EXPECT_TRUE(contains(kiv({"share"}).out, "left out: 'video.mov' (you left it out of kiv's commits")) << kiv({"share"}).out;

    // Let in again, it is the next commit's, as any new file.
    const auto in = kiv({"share", "with", "video.mov"});
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_TRUE(contains(kiv({"share"}).out, "would commit now: 'video.mov'")) << kiv({"share"}).out;
}

// What the command refuses, it refuses with nothing changed.
TEST_F(LeaveOut, RefusesWithNothingChangedWhereItWouldTakeWhatIsNotKivs) {
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* file;
        const char* said;
    };
    const Case cases[] = {
        {"nothing waits to go", [] {}, "seed.txt", "origin lacks no commit"},
        {"a commit of the person's",
         [&] { commit_file(worktree, "seed.txt", "mine\n", "my own commit"); }, "seed.txt",
         "commits of yours, or origin's"},
        {"a file kiv's commits do not hold",
         [&] {
             write_file(worktree / "seed.txt", "a save\n");
             git_ok(worktree, {"commit", "-q", "-am", "kiv: 1 file from laptop\n\nseed.txt\n\nSynced-by: kiv on laptop"});
         },
         "other.md", "do not hold 'other.md'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        remote = dir.path() / "remote.git";
        seeder = dir.path() / "seeder";
        worktree = dir.path() / "worktree";
        branch = seed_remote(remote, seeder, worktree);
        ASSERT_EQ(kiv({"share", "on", "--yes"}).status, 0);
        c.before();
        const std::string head = git_stdout(worktree, {"rev-parse", "HEAD"});
        const auto left = kiv({"share", "without", c.file});
        EXPECT_EQ(left.status, 2) << left.out << left.err;
        EXPECT_TRUE(contains(left.err, c.said)) << left.err;
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(git_output(worktree, {"config", "--get-all", "branch." + branch + ".kivLeaveOut"}).out, "");
    }
}

}  // namespace
