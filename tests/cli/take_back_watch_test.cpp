// Two machines share a branch and change the same line within a moment;
// the desk's push loses the race. Its watch takes its own commit back into
// the file, the collision shown there between the machines, with no git
// operation under way at any moment; a save without markers settles it,
// and the laptop's watch receives the resolution as a plain fast-forward.
// Real git and the kiv command.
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


bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class TakeBackWatch : public RealGit {
protected:
    std::optional<kiv::detail::Process> watch(const fs::path& top, const fs::path& out, const fs::path& err) {
        auto p = kiv::detail::Process::spawn(
            {"/bin/sh", "-c",
             "cd '" + top.string() + "' && exec '" + KIV_CLI + "' watch --interval 1s --settle 1s --json >'" +
                 out.string() + "' 2>'" + err.string() + "'"},
            {});
        if (!p) return std::nullopt;
        return std::move(*p);
    }
    static bool under_way(const fs::path& top) {
        for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"})
            if (fs::exists(top / ".git" / name)) return true;
        return false;
    }
};

// The person keeps both lines, or saves the laptop's alone (which both
// machines hold already: nothing to send, and the desk's lines stay in
// their entry).
class TakeBackWatchSaves : public TakeBackWatch, public ::testing::WithParamInterface<const char*> {};

TEST_P(TakeBackWatchSaves, OneCollisionIsOneConflictOnTheLoserSettledBySavingTheFile) {
    const fs::path& laptop = seeder;
    const fs::path& desk = worktree;
    git_ok(laptop, {"config", "user.name", "Lee on the laptop"});
    git_ok(desk, {"config", "user.name", "Lee at the desk"});
    commit_file(laptop, "todo.md", "buy milk\n", "a list");
    git_ok(laptop, {"push", "-q", "origin", branch});
    git_ok(desk, {"pull", "-q", "--ff-only", "origin", branch});
    for (const fs::path& machine : {laptop, desk})
        ASSERT_EQ(run_program({"/bin/sh", "-c", "cd '" + machine.string() + "' && '" + KIV_CLI + "' share on --yes"})
                      .status,
                  0);
    // The laptop's own save, committed by kiv there a moment ago.
    write_file(laptop / "todo.md", "buy oat milk\n");
    git_ok(laptop, {"commit", "-q", "-am", "kiv: 1 file from laptop", "-m", "Synced-by: kiv on laptop"});
    // It reaches origin just as the desk pushes, after the desk last looked.
    const fs::path raced = tmp.path() / "raced";
    push_first_from(desk, laptop, branch, raced);

    const fs::path desk_out = tmp.path() / "desk.out", desk_err = tmp.path() / "desk.err";
    const fs::path laptop_out = tmp.path() / "laptop.out", laptop_err = tmp.path() / "laptop.err";
    auto at_desk = watch(desk, desk_out, desk_err);
    ASSERT_TRUE(at_desk);
    write_file(desk / "todo.md", "buy milk and bread\n");

    bool seen_under_way = false;
    const auto sampled = [&](const std::function<bool()>& done) {
        return eventually(
            [&] {
                seen_under_way = seen_under_way || under_way(desk) || under_way(laptop);
                return done();
            },
            60s);
    };
    ASSERT_TRUE(sampled([&] { return contains(read_file(desk / "todo.md"), " (this machine), "); }))
        << read_file(desk_out) << read_file(desk_err);
    // The desk is the machine its watch names in its commits.
    const std::string committed = read_file(desk_out);
    const std::size_t id_at = committed.find("\"commit\":\"");
    ASSERT_NE(id_at, std::string::npos) << committed;
    const std::string message = git_stdout(desk, {"show", "-s", "--format=%B", committed.substr(id_at + 10, 40)});
    const std::size_t name_at = message.find("Synced-by: kiv on ");
    ASSERT_NE(name_at, std::string::npos) << message;
    const std::string here = message.substr(name_at + 18, message.find('\n', name_at) - name_at - 18);
    const std::string marked = read_file(desk / "todo.md");
    EXPECT_TRUE(marked.starts_with("<<<<<<< " + here + " (this machine), ")) << marked;
    EXPECT_TRUE(contains(marked, "buy milk and bread\n=======\nbuy oat milk\n>>>>>>> laptop, ")) << marked;
    const std::string entries = git_stdout(desk, {"stash", "list", "--format=%s"});
    EXPECT_TRUE(contains(entries, here + "'s todo.md")) << entries;

    // kiv status names it too, and the way to settle it.
    const auto status = run_program({KIV_CLI, "status", desk.string()});
    EXPECT_TRUE(contains(status.out, "waiting:       'todo.md': the lines of " + here + " (this machine) at ")) << status.out;
    EXPECT_TRUE(contains(status.out, " and of laptop at ")) << status.out;
    EXPECT_TRUE(contains(status.out, "'kiv resolve todo.md --mine'")) << status.out;
    // The pull went well, and still the person has something to do.
    EXPECT_TRUE(contains(status.out, "state:         waiting for you\n")) << status.out;

    auto at_laptop = watch(laptop, laptop_out, laptop_err);
    ASSERT_TRUE(at_laptop);
    // The person keeps both lines and saves.
    const std::string both = GetParam();
    write_file(desk / "todo.md", both);
    const auto origin_tip = [&] { return git_stdout(remote, {"rev-parse", branch}); };
    const bool converged = sampled([&] {
        return read_file(laptop / "todo.md") == both && git_stdout(laptop, {"rev-parse", "HEAD"}) == origin_tip() &&
               git_stdout(desk, {"rev-parse", "HEAD"}) == origin_tip() &&
               git_stdout(desk, {"status", "--porcelain", "--untracked-files=no"}).empty() &&
               contains(read_file(desk_out), "\"outcome\":\"resolved\"");
    });
    at_desk->kill_and_reap();
    at_laptop->kill_and_reap();
    ASSERT_TRUE(converged) << read_file(desk_out) << read_file(desk_err) << read_file(laptop_out)
                           << read_file(laptop_err);
    EXPECT_FALSE(seen_under_way) << "a rebase, merge or the like stood in a worktree";

    const std::string desk_said = read_file(desk_out), laptop_said = read_file(laptop_out);
    EXPECT_EQ(count_of(desk_said, "\"outcome\":\"conflict\""), 1u) << desk_said;
    EXPECT_EQ(count_of(laptop_said, "\"outcome\":\"conflict\""), 0u) << laptop_said;
    EXPECT_TRUE(contains(desk_said, "\"conflicts\":[{\"file\":\"todo.md\",\"this_machine\":\"" + here + "\"")) << desk_said;
    EXPECT_TRUE(contains(desk_said, "\"other_machine\":\"laptop\"")) << desk_said;
    EXPECT_TRUE(contains(desk_said, "kiv resolve todo.md")) << desk_said;
    // Settled once, told once.
    EXPECT_EQ(count_of(desk_said, "\"outcome\":\"resolved\""), 1u) << desk_said;
    EXPECT_TRUE(contains(desk_said, "'todo.md' is settled: the version saved here goes to laptop")) << desk_said;
    EXPECT_FALSE(contains(run_program({KIV_CLI, "status", desk.string()}).out, "waiting:"));
    // Saved as the laptop's alone: where the desk's lines are is said.
    EXPECT_EQ(contains(desk_said, "it is laptop's version exactly, so " + here + "'s (this machine's) is kept in stash@{"),
              both == "buy oat milk\n")
        << desk_said;
    for (const char* word : {"rebase", "cherry-pick", "HEAD", "--continue"})
        EXPECT_FALSE(contains(desk_said + read_file(desk_err), word)) << word << ":\n" << desk_said << read_file(desk_err);
    EXPECT_EQ(git_output(remote, {"log", "-p", branch}).out.find("+<<<<<<<"), std::string::npos);
    EXPECT_EQ(read_file(desk / "todo.md"), both);
}

INSTANTIATE_TEST_SUITE_P(Saved, TakeBackWatchSaves,
                         ::testing::Values("buy oat milk\nbuy milk and bread\n", "buy oat milk\n"),
                         [](const auto& row) { return row.index == 0 ? "BothLines" : "TheOtherMachinesLines"; });

}  // namespace
