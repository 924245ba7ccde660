// A save of the person's that lands while kiv checks that a file still
// holds what git's update wrote, with real git: the check runs git to hash
// what it read, and the save comes while that git runs. The merge back
// must then write nothing over it: the save stays in the file, the
// person's version from before the pull in its entry, origin's lines in
// origin's commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree.hpp>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

const std::string notes = "1. buy milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

bool has(std::span<const std::string> args, std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

class MergeBackSave : public RealGit {};

TEST_F(MergeBackSave, ASaveWhileKivHashesTheUpdatedFileIsNeverWrittenOver) {
    const std::string yours = replaced(notes, "5. book flights\n", "5. book flights to Oslo\n");
    struct Row {
        const char* name;
        // Origin's change: lines apart merge clean, the same line collides.
        std::string origin;
        // The person's newest save, and whether the editor writes the file
        // in place (the same file, cut and written) or renames a copy over it.
        std::string save;
        bool in_place;
        // A line of origin's that only origin's version holds.
        const char* origin_line;
    };
    const Row rows[] = {
        {"clean merge, a longer save in place", replaced(notes, "1. buy milk\n", "1. buy oat milk\n"),
         yours + "6. renew the passport\n", true, "1. buy oat milk"},
        {"clean merge, a save of the same size in place", replaced(notes, "1. buy milk\n", "1. buy oat milk\n"),
         replaced(yours, "Oslo", "Rome"), true, "1. buy oat milk"},
        {"clean merge, a save renamed over", replaced(notes, "1. buy milk\n", "1. buy oat milk\n"),
         yours + "6. renew the passport\n", false, "1. buy oat milk"},
        {"colliding lines, a save in place", replaced(notes, "5. book flights\n", "5. book flights to Bergen\n"),
         yours + "6. renew the passport\n", true, "5. book flights to Bergen"},
        {"colliding lines, a save renamed over", replaced(notes, "5. book flights\n", "5. book flights to Bergen\n"),
         yours + "6. renew the passport\n", false, "5. book flights to Bergen"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir fresh;
        remote = fresh.path() / "remote.git";
        seeder = fresh.path() / "desk";
        worktree = fresh.path() / "laptop";
        branch = seed_remote(remote, seeder, worktree);
        desk_pushes([](const fs::path& desk) { write_file(desk / "notes.md", notes); });
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});

        write_file(worktree / "notes.md", yours);
        desk_pushes([&](const fs::path& desk) { write_file(desk / "notes.md", row.origin); });
        const fs::path file = worktree / "notes.md";
        bool saved = false;
        // The person's own pull, which merges colliding lines with markers.
        kiv::PullOptions options = kiv::person_pull_options();
        options.settle = 0s;
        options.runner = [&](std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                             std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) {
            // kiv hashing what it read of the file, which git's update has
            // just written: the save comes before that git answers.
            if (!saved && has(args, "hash-object") && has(args, "--path=notes.md") && !has(args, "-w") &&
                read_file(file) == row.origin) {
                saved = true;
                if (row.in_place) {
                    write_file(file, row.save);
                } else {
                    write_file(worktree / ".notes.md.tmp", row.save);
                    fs::rename(worktree / ".notes.md.tmp", file);
                }
            }
            return kiv::run_git_output(args, input, limit, env);
        };
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        ASSERT_TRUE(target) << target.error().message;
        const auto pulled = kiv::pull_target(*target, std::move(options));
        ASSERT_TRUE(pulled) << pulled.error().message;
        ASSERT_TRUE(saved) << "the merge back never hashed the updated file";

        // The save, untouched: no merged text, no markers over it.
        EXPECT_EQ(read_file(file), row.save);
        EXPECT_TRUE(pulled->report.merged.empty());
        EXPECT_TRUE(pulled->report.conflicted.empty());
        // The person's version from before the pull, in the entry the
        // report names; origin's lines in the commit the pull moved to.
        EXPECT_EQ(pulled->report.left_in_stash, (std::vector<std::string>{"notes.md"}));
        ASSERT_TRUE(pulled->report.stashed);
        EXPECT_EQ(git_stdout(worktree, {"show", *pulled->report.stashed + ":notes.md"}) + "\n", yours);
        EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:notes.md"}) + "\n", row.origin);
        // And the pull says so, naming the entry, and nothing of a deletion.
        EXPECT_EQ(pulled->report.saved_meanwhile, (std::vector<std::string>{"notes.md"}));
        const std::string said = kiv::describe_summary(*pulled, branch);
        EXPECT_NE(said.find("while kiv merged what arrived: your save stands"), std::string::npos) << said;
        ASSERT_TRUE(pulled->stash_name);
        EXPECT_NE(said.find(*pulled->stash_name), std::string::npos) << said;
        EXPECT_EQ(said.find("deleted"), std::string::npos) << said;

        // The save takes origin's lines out as an old buffer would: the
        // next look says so once and keeps the file as merged in an entry,
        // the person's lines from before the pull and origin's.
        const auto undone = kiv::look_for_undone_merges(worktree, 30s);
        ASSERT_TRUE(undone) << undone.error().message;
        ASSERT_EQ(undone->size(), 1u);
        EXPECT_EQ((*undone)[0].path, "notes.md");
        EXPECT_TRUE((*undone)[0].fresh);
        ASSERT_FALSE((*undone)[0].entry.empty());
        const std::string kept = git_stdout(worktree, {"show", (*undone)[0].entry + ":notes.md"}) + "\n";
        for (const std::string_view line : {"5. book flights to Oslo", row.origin_line}) {
            SCOPED_TRACE(std::string(line));
            EXPECT_NE(kept.find(line), std::string::npos) << kept;
        }
        EXPECT_EQ(read_file(file), row.save);
    }
}

}  // namespace
