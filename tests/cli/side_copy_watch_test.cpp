// Two machines share a branch and change the same picture within a moment;
// the desk's push loses the race. Its watch keeps the desk's picture in
// place and the laptop's beside it as one copy, and sends both; the
// laptop's watch receives them as a plain fast-forward and makes no copy
// of its own. Real git and the kiv command.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class SideCopyWatch : public RealGit {
protected:
    // The desk's clock in a zone of its own: the copy's name must not
    // follow it, or the two machines could name one copy twice.
    std::optional<kiv::detail::Process> watch(const fs::path& top, const fs::path& out, const fs::path& err) {
        auto p = kiv::detail::Process::spawn(
            {"/bin/sh", "-c",
             "cd '" + top.string() + "' && TZ=XST-5:30 exec '" + KIV_CLI +
                 "' watch --interval 1s --settle 1s --json >'" + out.string() + "' 2>'" + err.string() + "'"},
            {});
        if (!p) return std::nullopt;
        return std::move(*p);
    }
    static bool under_way(const fs::path& top) {
        for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"})
            if (fs::exists(top / ".git" / name)) return true;
        return false;
    }
    // The files of the worktree (git's folder left out) whose names hold `part`.
    static std::vector<std::string> files_named(const fs::path& top, std::string_view part) {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            const std::string name = it->path().filename().string();
            if (name.find(part) != std::string::npos) names.push_back(name);
        }
        return names;
    }
};

TEST_F(SideCopyWatch, BothChangeAPictureAndOriginEndsWithOneCopyOfTheLaptops) {
    const fs::path& laptop = seeder;
    const fs::path& desk = worktree;
    git_ok(laptop, {"config", "user.name", "Lee on the laptop"});
    git_ok(desk, {"config", "user.name", "Lee at the desk"});
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    commit_file(laptop, "photo.jpg", png + "the beach", "a picture");
    git_ok(laptop, {"push", "-q", "origin", branch});
    git_ok(desk, {"pull", "-q", "--ff-only", "origin", branch});
    for (const fs::path& machine : {laptop, desk})
        ASSERT_EQ(run_program({"/bin/sh", "-c", "cd '" + machine.string() + "' && '" + KIV_CLI + "' share on --yes"})
                      .status,
                  0);
    // The laptop's own save, committed by kiv there at 20:19 UTC.
    write_file(laptop / "photo.jpg", png + "the beach, brighter");
    {
        const ScopedEnv at("GIT_COMMITTER_DATE", "1798921181 +0000");
        git_ok(laptop, {"commit", "-q", "-am", "kiv: 1 file from laptop", "-m", "Synced-by: kiv on laptop"});
    }
    // It reaches origin just as the desk pushes, after the desk last looked.
    const fs::path raced = tmp.path() / "raced";
    push_first_from(desk, laptop, branch, raced);

    const fs::path desk_out = tmp.path() / "desk.out", desk_err = tmp.path() / "desk.err";
    const fs::path laptop_out = tmp.path() / "laptop.out", laptop_err = tmp.path() / "laptop.err";
    auto at_desk = watch(desk, desk_out, desk_err);
    ASSERT_TRUE(at_desk);
    write_file(desk / "photo.jpg", png + "the beach, cropped");

    bool seen_under_way = false;
    const auto sampled = [&](const std::function<bool()>& done) {
        return eventually(
            [&] {
                seen_under_way = seen_under_way || under_way(desk) || under_way(laptop);
                return done();
            },
            60s);
    };
    const std::string copy = "photo (laptop's, 2027-01-02 20.19).jpg";
    ASSERT_TRUE(sampled([&] { return fs::exists(desk / copy); })) << read_file(desk_out) << read_file(desk_err);

    auto at_laptop = watch(laptop, laptop_out, laptop_err);
    ASSERT_TRUE(at_laptop);
    const auto origin_tip = [&] { return git_stdout(remote, {"rev-parse", branch}); };
    const auto clean = [&](const fs::path& top) { return git_stdout(top, {"status", "--porcelain"}).empty(); };
    const bool converged = sampled([&] {
        return fs::exists(laptop / copy) && read_file(laptop / "photo.jpg") == png + "the beach, cropped" &&
               git_stdout(laptop, {"rev-parse", "HEAD"}) == origin_tip() &&
               git_stdout(desk, {"rev-parse", "HEAD"}) == origin_tip() && clean(desk) && clean(laptop);
    });
    at_desk->kill_and_reap();
    at_laptop->kill_and_reap();
    ASSERT_TRUE(converged) << read_file(desk_out) << read_file(desk_err) << read_file(laptop_out)
                           << read_file(laptop_err);
    EXPECT_FALSE(seen_under_way) << "a rebase, merge or the like stood in a worktree";

    // Origin holds the desk's picture and one copy of the laptop's.
    EXPECT_EQ(git_stdout(remote, {"ls-tree", "-r", "--name-only", branch}), "photo (laptop's, 2027-01-02 20.19).jpg\n"
                                                                             "photo.jpg\nseed.txt");
    EXPECT_EQ(git_stdout(remote, {"rev-parse", branch + ":" + copy}), git_stdout(laptop, {"rev-parse", "HEAD~1:photo.jpg"}));
    for (const fs::path& machine : {laptop, desk}) {
        SCOPED_TRACE(machine.filename().string());
        EXPECT_EQ(files_named(machine, "'s, "), std::vector<std::string>{copy}) << "one copy, and no copy of it";
        EXPECT_EQ(read_file(machine / "photo.jpg"), png + "the beach, cropped");
        EXPECT_EQ(read_file(machine / copy), png + "the beach, brighter");
        EXPECT_TRUE(git_stdout(machine, {"stash", "list"}).empty());
        EXPECT_EQ(git_output(machine, {"grep", "-q", "<<<<<<<", "--"}).status, 1) << "a file holds markers";
    }

    const std::string desk_said = read_file(desk_out), laptop_said = read_file(laptop_out);
    EXPECT_TRUE(contains(desk_said, "both machines changed 'photo.jpg', which is not text: this machine's stays, "
                                    "laptop's is beside it as "))
        << desk_said;
    EXPECT_TRUE(contains(desk_said, "2027-01-02 20.19).jpg")) << desk_said;
    EXPECT_FALSE(contains(desk_said, "\"outcome\":\"conflict\"")) << desk_said;
    EXPECT_FALSE(contains(laptop_said, "beside it")) << laptop_said;
    for (const char* word : {"rebase", "cherry-pick", "HEAD", "--continue", "binary"})
        EXPECT_FALSE(contains(desk_said + read_file(desk_err), word)) << word << ":\n" << desk_said << read_file(desk_err);
}

}  // namespace
