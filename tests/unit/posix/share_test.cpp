// Sharing a branch, with real git: the switch in the repository's config,
// what stands in the way, and what a commit of kiv's would take, file by
// file.
#include <gtest/gtest.h>

#include <kiv/sync/share.hpp>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::HoldBack;
using kiv::ShareCandidate;
using namespace kiv::test;

class Share : public RealGit {
protected:
    kiv::ShareLook look(std::uint64_t size_limit = kiv::large_file_limit) {
        auto found = kiv::look_at_share(worktree, 30s, size_limit);
        EXPECT_TRUE(found) << (found ? "" : found.error().message);
        return found ? std::move(*found) : kiv::ShareLook{};
    }
};

TEST_F(Share, TheSwitchLivesInTheRepositorysConfig) {
    EXPECT_EQ(look().setting, (kiv::ShareSetting{false, false}));
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, true}, 30s));
    EXPECT_EQ(git_stdout(worktree, {"config", "--local", "--get", "branch." + branch + ".kivPush"}), "true");
    EXPECT_EQ(look().setting, (kiv::ShareSetting{true, true}));
    EXPECT_TRUE(look().facts.opted_in);

    // As git reads a boolean; anything else is off, the safe side.
    for (const auto& [written, on] : {std::pair{"yes", true}, {"1", true}, {"false", false}, {"maybe", false}}) {
        SCOPED_TRACE(written);
        git_ok(worktree, {"config", "branch." + branch + ".kivpush", written});
        EXPECT_EQ(look().setting.on, on);
    }
    // Another branch's switch is not this one's.
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {false, false}, 30s));
    ASSERT_TRUE(kiv::write_share_setting(worktree, "other", {true, false}, 30s));
    EXPECT_EQ(look().setting, (kiv::ShareSetting{false, false}));
    EXPECT_EQ(git_output(worktree, {"config", "--local", "--get", "branch." + branch + ".kivPush"}).status, 1);
    // Off twice is off.
    EXPECT_TRUE(kiv::write_share_setting(worktree, branch, {false, false}, 30s));
    EXPECT_FALSE(kiv::write_share_setting(worktree, "--bad", {true, false}, 30s));
}

TEST_F(Share, EachChangedFileHasItsVerdict) {
    commit_file(worktree, "notes.md", "notes\n", "notes");
    commit_file(worktree, "gone.md", "gone\n", "gone");
    commit_file(worktree, "server.md", "how to log in\n", "server");
    write_file(worktree / ".gitattributes", "*.bin filter=lfs\n");
    write_file(worktree / ".gitignore", "*.log\n");
    git_ok(worktree, {"add", ".gitattributes", ".gitignore"});
    git_ok(worktree, {"commit", "-q", "-m", "attributes"});

    write_file(worktree / "seed.txt", "an edit\n");
    write_file(worktree / "server.md", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n");
    write_file(worktree / "notes.md", "<<<<<<< mine\na\n=======\nb\n>>>>>>> theirs\n");
    fs::remove(worktree / "gone.md");
    write_file(worktree / "new.md", "a new note\n");
    write_file(worktree / ".env", "TOKEN=x\n");
    write_file(worktree / "big.dat", std::string(2000, 'x'));
    write_file(worktree / "big.bin", std::string(2000, 'x'));
    write_file(worktree / "draft.md", "half saved\n");
    write_file(worktree / ".draft.md.swp", "vim\n");
    write_file(worktree / "debug.log", "ignored\n");

    const auto found = look(1000);
    const std::vector<ShareCandidate> expected{
        {"notes.md", true, false, HoldBack::ConflictMarkers, false},
        {"server.md", true, false, HoldBack::SecretContent, false},
        {"gone.md", true, true, std::nullopt, false},
        {"seed.txt", true, false, std::nullopt, false},
        {".env", false, false, HoldBack::SecretName, false},
        {"big.bin", false, false, std::nullopt, false},
        {"big.dat", false, false, HoldBack::TooLarge, false},
        {"draft.md", false, false, std::nullopt, true},
        {"new.md", false, false, std::nullopt, false},
    };
    auto sorted = [](std::vector<ShareCandidate> files) {
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return files;
    };
    EXPECT_EQ(sorted(found.files), sorted(expected));

    kiv::ShareLook on = found;
    on.setting = {true, false};
    EXPECT_EQ(kiv::files_to_commit(on), (std::vector<std::string>{"gone.md", "seed.txt"}));
    on.setting.new_files = true;
    auto with_new = kiv::files_to_commit(on);
    std::sort(with_new.begin(), with_new.end());
    EXPECT_EQ(with_new, (std::vector<std::string>{"big.bin", "gone.md", "new.md", "seed.txt"}));
}

TEST_F(Share, KivsOwnFilesInTheWorktreeAreNoCandidates) {
    const ScopedEnv inside("KIV_HOME", (worktree / "kiv-home").string());
    write_file(worktree / "kiv-home" / "settings.json", "{}\n");
    write_file(worktree / "seed.txt", "an edit\n");
    const auto found = look();
    ASSERT_EQ(found.files.size(), 1u);
    EXPECT_EQ(found.files[0].path, "seed.txt");
}

TEST_F(Share, TheFactsAreReadFromTheRepository) {
    auto facts = look().facts;
    EXPECT_EQ(facts.branch, branch);
    EXPECT_TRUE(facts.on_origin);
    EXPECT_EQ(facts.upstream_remote, "origin");
    EXPECT_EQ(facts.upstream_merge, "refs/heads/" + branch);
    EXPECT_FALSE(facts.operation);
    EXPECT_FALSE(facts.unmerged);

    git_ok(worktree, {"config", "remote.pushDefault", "fork"});
    git_ok(worktree, {"config", "branch." + branch + ".pushRemote", "mirror"});
    facts = look().facts;
    EXPECT_EQ(facts.push_default, "fork");
    EXPECT_EQ(facts.push_remote, "mirror");

    // A merge that stopped on a conflict: under way, and unmerged.
    commit_file(worktree, "seed.txt", "mine\n", "mine");
    git_ok(worktree, {"checkout", "-q", "-b", "side", "HEAD~1"});
    commit_file(worktree, "seed.txt", "theirs\n", "theirs");
    git_ok(worktree, {"checkout", "-q", branch});
    EXPECT_NE(git_output(worktree, {"merge", "-q", "side"}).status, 0);
    facts = look().facts;
    EXPECT_EQ(facts.operation, "merge");
    EXPECT_TRUE(facts.unmerged);
    git_ok(worktree, {"merge", "--abort"});

    // A branch origin has never seen, and a detached HEAD.
    EXPECT_FALSE(look().facts.unmerged);
    EXPECT_FALSE([&] {
        git_ok(worktree, {"checkout", "-q", "side"});
        return look().facts.on_origin;
    }());
    git_ok(worktree, {"checkout", "-q", "--detach"});
    EXPECT_EQ(look().facts.branch, "");
}

}  // namespace
