// The worktree's files read and written at their own path: a link at the
// file or at a folder on the way is never followed, on either platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/sync_fixtures.hpp"
#include "common/test_support.hpp"
#include "sync/repo/worktree_file.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::detail::WorktreeEntry;

// Each test starts with a fresh temporary folder that holds a worktree with one note and, beside
// it, an outside folder with one file. The tests pass the worktree root and a relative name to the
// kiv::detail functions that classify, read, look at and write a path, then check the disk with
// plain file helpers. A write comes plain or conditional; the conditional one takes the result of
// an earlier look and compares the file with it. The outside file is the witness: its text must
// survive each attempt to reach it.
class WorktreeFile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(top / "notes");
        fs::create_directories(outside);
        kiv::test::write_file(top / "notes" / "todo.md", "todo\n");
        kiv::test::write_file(outside / "target", "outside\n");
    }

    // A link the test may not be allowed to make (Windows without the
    // right to): the row is then skipped.
    bool link(const fs::path& to, const fs::path& at, bool folder) {
        std::error_code ec;
        // Windows tells a link to a folder from a link to a file, so the caller has to say which
        // one it wants.
        if (folder) fs::create_directory_symlink(to, at, ec);
        else fs::create_symlink(to, at, ec);
        return !ec;
    }

    // tmp stays first: members are initialised in the order declared, and the two paths below are
    // built from it.
    kiv::test::TempDir tmp;
    fs::path top = tmp.path() / "worktree";
    fs::path outside = tmp.path() / "outside";
};

TEST_F(WorktreeFile, ReadsAndWritesFilesAndMakesTheirFolders) {
    EXPECT_EQ(kiv::detail::worktree_entry(top, "notes/todo.md"), WorktreeEntry::File);
    EXPECT_EQ(kiv::detail::worktree_entry(top, "notes"), WorktreeEntry::Folder);
    EXPECT_EQ(kiv::detail::worktree_entry(top, "notes/none.md"), WorktreeEntry::Missing);
    EXPECT_EQ(kiv::detail::read_worktree_file(top, "notes/todo.md"), "todo\n");
    ASSERT_TRUE(kiv::detail::write_worktree_file(top, "notes/todo.md", "done\n"));
    EXPECT_EQ(kiv::test::read_file(top / "notes" / "todo.md"), "done\n");
    // Neither a nor a/b exists yet, so the write has to make both before the file.
    ASSERT_TRUE(kiv::detail::write_worktree_file(top, "a/b/new.md", "new\n"));
    EXPECT_EQ(kiv::test::read_file(top / "a" / "b" / "new.md"), "new\n");
    // Names git never gives are refused, not resolved.
    for (const char* name : {"../outside/target", "notes/../../outside/target", "", "notes//todo.md", "./x"}) {
        SCOPED_TRACE(name);
        // The last two names would land inside the worktree if resolved, and are refused all the
        // same: the spelling decides, not the place it leads to.
        EXPECT_FALSE(kiv::detail::write_worktree_file(top, name, "x"));
        EXPECT_EQ(kiv::detail::read_worktree_file(top, name), std::nullopt);
    }
    // The first two names both resolve to this file, so its old text shows that neither write got
    // through.
    EXPECT_EQ(kiv::test::read_file(outside / "target"), "outside\n");
    EXPECT_FALSE(kiv::detail::write_worktree_file(top, "notes", "a folder is no file"));
}

TEST_F(WorktreeFile, NeverFollowsALinkAtTheFileOrOnTheWay) {
    struct Case {
        const char* name;
        fs::path at;  // where the link stands
        fs::path to;
        bool folder;
        const char* path;  // what kiv reads and writes
    };
    // The second row's target lies inside the worktree, so being a link is enough for a refusal.
    // In the last row nothing exists below the link, which catches a writer that makes missing
    // folders before it checks the way.
    const Case cases[] = {
        {"a link at the file to a file outside", top / "notes" / "link.md", outside / "target", false,
         "notes/link.md"},
        {"a link at the file to one inside", top / "notes" / "inside.md", top / "notes" / "todo.md", false,
         "notes/inside.md"},
        {"a folder that is a link to one outside", top / "away", outside, true, "away/target"},
        {"a folder that is a link, a folder to make below it", top / "deep", outside, true, "deep/new/file.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The skip returns from the whole test, so the rows after it do not run either.
        if (!link(c.to, c.at, c.folder)) GTEST_SKIP() << "no symbolic links here";
        // A link on the way counts as much as one at the end: deep/new/file.md is a Link, not
        // Missing.
        EXPECT_EQ(kiv::detail::worktree_entry(top, c.path), WorktreeEntry::Link);
        EXPECT_EQ(kiv::detail::read_worktree_file(top, c.path), std::nullopt);
        EXPECT_FALSE(kiv::detail::write_worktree_file(top, c.path, "through the link\n"));
        EXPECT_EQ(kiv::detail::see_worktree_file(top, c.path), std::nullopt);
        // The look above gave nothing to pass on, so one is built by hand to show that the
        // conditional write checks for links itself.
        EXPECT_FALSE(kiv::detail::write_worktree_file_if(top, c.path, kiv::detail::WorktreeFileSeen{true, {}, {}},
                                                         "through the link\n"));
        EXPECT_EQ(kiv::test::read_file(outside / "target"), "outside\n");
        EXPECT_EQ(kiv::test::read_file(top / "notes" / "todo.md"), "todo\n");
        // Had the last row's write gone through the link, its new folder would stand here.
        EXPECT_FALSE(fs::exists(outside / "new"));
    }
}

// Between a look and the write, the person may save: in place, by a
// rename over the file, or by making a file where none stood. The write
// goes ahead only over the file as the look saw it.
TEST_F(WorktreeFile, WritesOnlyOverTheFileAsALookSawIt) {
    enum class Save { None, InPlace, SameSize, RenamedOver, Removed, Made };
    struct Case {
        const char* name;
        const char* path;
        Save save;
        bool written;
    };
    const Case cases[] = {
        {"no save since", "notes/todo.md", Save::None, true},
        {"a longer save in place", "notes/todo.md", Save::InPlace, false},
        {"a save of the same size in place", "notes/todo.md", Save::SameSize, false},
        {"a save renamed over the file", "notes/todo.md", Save::RenamedOver, false},
        {"the file removed", "notes/todo.md", Save::Removed, false},
        {"nothing there, nothing since", "a/b/new.md", Save::None, true},
        {"nothing there, a file made since", "notes/new.md", Save::Made, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = top / fs::path(c.path);
        std::error_code ec;
        // The rows share one worktree, so what an earlier row made is cleared and the note gets
        // its first text back before the look.
        fs::remove_all(top / "a", ec);
        fs::remove(top / "notes" / "new.md", ec);
        kiv::test::write_file(top / "notes" / "todo.md", "todo\n");
        const auto seen = kiv::detail::see_worktree_file(top, c.path);
        ASSERT_TRUE(seen);
        // A missing file still gives a look, one that says so; a link gives none.
        EXPECT_EQ(seen->missing, !fs::exists(file));
        if (!seen->missing) {
            EXPECT_EQ(seen->content, "todo\n");
        }
        switch (c.save) {
        case Save::None: break;
        case Save::InPlace: kiv::test::write_file(file, "todo, and more\n"); break;
        case Save::SameSize: kiv::test::write_file(file, "done\n"); break;
        case Save::RenamedOver:
            kiv::test::write_file(top / "notes" / "saving.tmp", "todo, saved\n");
            fs::rename(top / "notes" / "saving.tmp", file);
            break;
        case Save::Removed: fs::remove(file); break;
        case Save::Made: kiv::test::write_file(file, "made\n"); break;
        }
        // Taken after the save and before the write, so a refused write is measured against what
        // the person left. For the removed file that means it must not come back.
        const bool there = fs::exists(file);
        const std::string before = there ? kiv::test::read_file(file) : std::string();
        EXPECT_EQ(kiv::detail::write_worktree_file_if(top, c.path, *seen, "merged\n"), c.written);
        if (c.written) {
            EXPECT_EQ(kiv::test::read_file(file), "merged\n");
        } else {
            EXPECT_EQ(fs::exists(file), there);
            if (there) {
                EXPECT_EQ(kiv::test::read_file(file), before);
            }
        }
    }
}

}  // namespace
