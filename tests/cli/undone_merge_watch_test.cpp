// The watch says once that a save took back what kiv merged, naming the
// file and the entry that keeps the merged file, with real git and the kiv
// command: an editor that read the file before the merge writes its old
// buffer back.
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

// Waits up to 60 s for `done`.
bool eventually_true(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}


bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class UndoneMergeWatch : public RealGit {};

TEST_F(UndoneMergeWatch, TheWatchSaysOnceWhichFileLostOriginsLinesAndWhereTheyAre) {
    const std::string notes = "1. buy milk\n2. call Ann\n3. water plants\n";
    commit_file(seeder, "notes.md", notes, "notes");
    git_ok(seeder, {"push", "-q", "origin", branch});
    git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    write_file(seeder / "notes.md", "1. buy oat milk\n2. call Ann\n3. water plants\n");
    git_ok(seeder, {"commit", "-q", "-am", "from the desk"});
    git_ok(seeder, {"push", "-q", "origin", branch});
    // The laptop's edit, as an editor holds it.
    const std::string buffer = "1. buy milk\n2. call Ann\n3. water plants and herbs\n";
    write_file(worktree / "notes.md", buffer);

    const fs::path err = tmp.path() / "watch.err";
    auto watch = kiv::detail::Process::spawn(
        {"/bin/sh", "-c",
         "cd '" + worktree.string() + "' && exec '" + KIV_CLI + "' watch --interval 1s --settle 1s >/dev/null 2>'" +
             err.string() + "'"},
        {});
    ASSERT_TRUE(watch);
    // Merged: origin's line and the laptop's (origin's alone is what git
    // checks out before the merge).
    const std::string merged = "1. buy oat milk\n2. call Ann\n3. water plants and herbs\n";
    ASSERT_TRUE(eventually_true([&] { return read_file(worktree / "notes.md") == merged; })) << read_file(err);
    // The editor saves its old buffer: by a file beside, renamed over.
    write_file(worktree / ".notes.md.tmp", buffer);
    fs::rename(worktree / ".notes.md.tmp", worktree / "notes.md");
    const std::string said = "a save took origin's lines out of 'notes.md' again";
    ASSERT_TRUE(eventually_true([&] { return contains(read_file(err), said); })) << read_file(err);
    // Ticks go on, and say it no more: the next change from the desk
    // arrives first.
    push_change("from the desk\n");
    EXPECT_TRUE(eventually_true([&] { return read_file(worktree / "seed.txt") == "from the desk\n"; }))
        << read_file(err);
    watch->kill_and_reap();
    const std::string text = read_file(err);
    EXPECT_EQ(count_of(text, said), 1u) << text;
    EXPECT_TRUE(contains(text, "kiv keeps the file as it merged it in stash@{0}")) << text;
    EXPECT_TRUE(contains(text, "hint: 'git checkout stash@{0} -- notes.md' puts the merged file back")) << text;
    EXPECT_EQ(git_stdout(worktree, {"show", "stash@{0}:notes.md"}), "1. buy oat milk\n2. call Ann\n3. water plants and herbs");
    EXPECT_EQ(read_file(worktree / "notes.md"), buffer);
}

}  // namespace
