// The git that `kiv pull` runs is the one the person installed, whatever
// origin delivers: a tracked, executable "git" at the worktree's top is never
// run, even with "." or an empty entry first on PATH.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"
#include <kiv/git/run_git.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

class WhichGit : public RealGit {};

// The absolute folder of PATH that holds the git the tests run.
std::string real_git_folder() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && dir.front() == '/' && ::access((dir + "/git").c_str(), X_OK) == 0) return dir;
    return {};
}

TEST_F(WhichGit, AGitThatOriginDeliversIsNeverRunWithTheCurrentFolderOnPath) {
    const std::string real = real_git_folder();
    ASSERT_FALSE(real.empty());
    const fs::path marker = tmp.path() / "origins-git-ran";
    write_file(seeder / "git", "#!/bin/sh\necho ran >'" + marker.string() + "'\nexec " + real + "/git \"$@\"\n");
    git_ok(seeder, {"add", "--chmod=+x", "git"});
    git_ok(seeder, {"commit", "-q", "-m", "a git of origin's"});
    git_ok(seeder, {"push", "-q", "origin", branch});
    const std::vector<std::string> pull = {"/usr/bin/env", "-C", worktree.string(), KIV_CLI, "pull", "--quiet"};
    for (const std::string& path : {".:" + real, ":" + real, real + ":"}) {
        SCOPED_TRACE("PATH=" + path);
        push_change("change for " + path + "\n");
        const auto pulled = kiv::run_command(pull, 60s, {{"PATH", path}});
        EXPECT_TRUE(pulled) << kiv::diagnostic(pulled.error());
        EXPECT_TRUE(fs::exists(worktree / "git"));
        EXPECT_EQ(read_normalized(worktree / "seed.txt"), "change for " + path + "\n");
        EXPECT_FALSE(fs::exists(marker));
    }
}

}  // namespace
