// The fixture of the engine's tests against real git: a bare remote, a
// seeding clone that pushes, and the worktree clone, each with the test
// identity, in a temporary folder that also holds the home (KIV_HOME).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/sync_fixtures.hpp"
#include "common/test_support.hpp"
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

    /// The other machine (the seeder) makes `edit` to its files, commits
    /// all of it and pushes.
    void desk_pushes(const std::function<void(const std::filesystem::path&)>& edit) {
        edit(seeder);
        kiv::test::git_ok(seeder, {"add", "-A"});
        kiv::test::git_ok(seeder, {"commit", "-q", "-m", "from the desk"});
        kiv::test::git_ok(seeder, {"push", "-q", "origin", branch});
    }

    /// Fetches of `repo` from origin run the shell lines `first` before
    /// origin answers (to mark that a fetch began, or to make it wait).
    void before_origin_answers(const std::filesystem::path& repo, const std::string& first) {
        const std::filesystem::path script = tmp.path() / "upload-pack.sh";
        write_file(script, "#!/bin/sh\n" + first + "\nexec git-upload-pack \"$@\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        kiv::test::git_ok(repo, {"config", "remote.origin.uploadpack", script.string()});
    }

    std::filesystem::path remote = tmp.path() / "remote.git";
    std::filesystem::path seeder = tmp.path() / "seeder";
    std::filesystem::path worktree = tmp.path() / "worktree";
    std::string branch;
};

}  // namespace kiv::test
