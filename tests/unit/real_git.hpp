// The fixture of the engine's tests against real git: a bare remote, a
// seeding clone that pushes, and the worktree clone, each with the test
// identity, in a temporary folder that also holds the home (KIV_HOME).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/sync_fixtures.hpp"
#include "unit/home_fixtures.hpp"

namespace kiv::test {

class RealGit : public WithHome {
protected:
    void SetUp() override {
        if (!kiv::test::git_available()) GTEST_SKIP() << "git not on PATH";
        branch = kiv::test::seed_remote(remote, seeder, worktree);
    }

    void push_change(std::string_view content) {
        kiv::test::push_seed_change(seeder, branch, content);
    }

    std::filesystem::path remote = tmp.path() / "remote.git";
    std::filesystem::path seeder = tmp.path() / "seeder";
    std::filesystem::path worktree = tmp.path() / "worktree";
    std::string branch;
};

}  // namespace kiv::test
