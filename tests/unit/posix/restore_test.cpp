// kiv's stash entries listed and brought back with real git: tracked edits
// merged with what the files hold now, untracked files placed where their
// name is free and beside what has it, an entry whose parents are gone
// brought back from its tree, and what is not kiv's or cannot be done now
// refused with nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <kiv/sync/restore.hpp>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::PullError;
using namespace kiv::test;
using Beside = std::vector<std::pair<std::string, std::string>>;

// Five short lines, so that a change to the first and a change to the last have untouched lines
// between them and merge cleanly, while two different changes to line three collide.
constexpr std::string_view notes = "one\ntwo\nthree\nfour\nfive\n";

// Fixture for the restore tests. Entries are made with a plain git stash push and not by a pull,
// so what marks one as kiv's here is its message: those starting with "kiv: " are listed and
// restored, while "mine" and "my own" are passed over.
class Restore : public RealGit {
protected:
    // A clone of its own for each row of a table.
    fs::path fresh_clone(std::string_view name) {
        // The name must be new within a test, because git will not clone into a folder that exists
        // and holds files. The callers add a row counter to it.
        const fs::path repo = tmp.path() / name;
        clone_repo(remote, repo);
        return repo;
    }

    // Untracked files go into the entry too, and git then removes them from the worktree, which
    // leaves it as last committed. The steps that follow rely on that: a name set aside is free
    // again until the test takes it.
    void set_aside(const fs::path& repo, const std::string& message = "kiv: pull from origin/main") {
        git_ok(repo, {"stash", "push", "--include-untracked", "-m", message});
    }

    // Commit ids of all stash entries, newest first, whoever made them. With no stash the output
    // is empty, the first getline fails and the list is empty.
    static std::vector<std::string> stash_ids(const fs::path& repo) {
        std::vector<std::string> ids;
        std::istringstream in(git_stdout(repo, {"stash", "list", "--format=%H"}));
        for (std::string id; std::getline(in, id);) ids.push_back(id);
        return ids;
    }

    // Looks an entry up by commit id, because a position such as stash@{0} comes to mean another
    // entry as soon as one is pushed or dropped.
    static bool kept(const fs::path& repo, const std::string& id) {
        const auto ids = stash_ids(repo);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    static void write_in(const fs::path& file, std::string_view text) {
        fs::create_directories(file.parent_path());
        write_file(file, text);
    }
};

TEST_F(Restore, BringsBackWhatTheEntryHolds) {
    struct Case {
        const char* name = "";
        std::string notes_set_aside = {};  // notes.txt when kiv set it aside ("": unchanged)
        std::string notes_committed = {};  // notes.txt committed after ("": nothing)
        std::string untracked = {};        // journal/daily.md, untracked, set aside ("": none)
        bool executable = false;
        std::string taken = {};            // what has its name after ("": nothing)
        bool folder_is_link = false;       // "journal" a link to a folder outside after
        bool own_entry_on_top = false;
        // Expected.
        std::string notes_after = {};
        // An outcome left out of a row is still checked: the lists must then be empty and the
        // entry must still be there. The row with conflict markers relies on this to show that a
        // conflict keeps the entry.
        std::vector<std::string> merged = {};
        std::vector<std::string> conflicted = {};
        std::vector<std::string> placed = {};
        // Pairs of the name in the entry and the name written instead, both relative to the top of
        // the repository.
        Beside beside = {};
        bool dropped = false;
    };
    const std::vector<Case> cases = {
        {.name = "a tracked edit merges with what was committed since",
         .notes_set_aside = "ONE\ntwo\nthree\nfour\nfive\n",
         .notes_committed = "one\ntwo\nthree\nfour\nFIVE\n",
         .own_entry_on_top = true,
         .notes_after = "ONE\ntwo\nthree\nfour\nFIVE\n",
         .merged = {"notes.txt"},
         .dropped = true},
        {.name = "a tracked edit to lines changed since comes back with markers",
         .notes_set_aside = "one\ntwo\nmine\nfour\nfive\n",
         .notes_committed = "one\ntwo\ntheirs\nfour\nfive\n",
         .conflicted = {"notes.txt"}},
        {.name = "an untracked file whose name is free goes back in place",
         .untracked = "echo today\n",
         .executable = true,
         .placed = {"journal/daily.md"},
         .dropped = true},
        {.name = "an untracked file whose name is taken goes beside it",
         .untracked = "today\n",
         .taken = "someone else's\n",
         .beside = {{"journal/daily.md", "journal/daily (your copy).md"}},
         .dropped = true},
        {.name = "a folder that became a link is never entered",
         .untracked = "today\n",
         .folder_is_link = true,
         .beside = {{"journal/daily.md", "journal (your copy)/daily.md"}},
         .dropped = true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter goes up here, so the folder "outside" made further down for the same row has
        // a number one higher: row0 goes with outside1. Both stay unique to the row.
        const fs::path repo = fresh_clone("row" + std::to_string(row++));
        commit_file(repo, "notes.txt", notes, "notes");
        const fs::path daily = repo / "journal" / "daily.md";
        // Edits made before set_aside end up in the entry; what is committed or written after it
        // plays the part of changes that arrived since. Moving a line across that call changes
        // what the row tests.
        if (!c.notes_set_aside.empty()) write_file(repo / "notes.txt", c.notes_set_aside);
        if (!c.untracked.empty()) write_in(daily, c.untracked);
        if (c.executable) fs::permissions(daily, fs::perms::owner_exec, fs::perm_options::add);
        set_aside(repo);
        // The id is taken while the entry is still on top. In the row that pushes another entry,
        // stash@{0} would name the wrong one later.
        const std::string entry = git_stdout(repo, {"rev-parse", "stash@{0}"});
        if (!c.notes_committed.empty()) commit_file(repo, "notes.txt", c.notes_committed, "since");
        if (!c.taken.empty()) write_in(daily, c.taken);
        const fs::path outside = tmp.path() / ("outside" + std::to_string(row));
        if (c.folder_is_link) {
            fs::create_directories(outside);
            // The link can be made only because the stash removed the untracked journal folder
            // along with its file; a folder still there would make this call throw.
            fs::create_directory_symlink(outside, repo / "journal");
        }
        std::string own;
        // Pushes an entry of the person's own above kiv's, which moves kiv's from position 0 to 1.
        // Restoring must then find and drop the second entry and leave the top one alone.
        if (c.own_entry_on_top) {
            write_file(repo / "seed.txt", "my own\n");
            git_ok(repo, {"stash", "push", "-m", "mine"});
            own = git_stdout(repo, {"rev-parse", "stash@{0}"});
        }

        // Both ways to name an entry are used, a bare number and git's full form. The result gives
        // the full form either way, so "1" comes back as stash@{1}.
        const auto restored = kiv::restore_set_aside(repo, c.own_entry_on_top ? "1" : "stash@{0}", 30s);
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(restored->entry, c.own_entry_on_top ? "stash@{1}" : "stash@{0}");
        EXPECT_EQ(restored->merged, c.merged);
        EXPECT_EQ(restored->conflicted, c.conflicted);
        EXPECT_EQ(restored->placed, c.placed);
        EXPECT_EQ(restored->beside, c.beside);
        EXPECT_FALSE(restored->from_tree);
        EXPECT_EQ(restored->dropped, c.dropped);
        EXPECT_EQ(kept(repo, entry), !c.dropped);
        // Exactly the person's entry is left, which shows that the drop hit position 1 and not the
        // top of the stash.
        if (!own.empty()) {
            EXPECT_EQ(stash_ids(repo), std::vector<std::string>{own});
        }

        const std::string notes_now = read_file(repo / "notes.txt");
        if (!c.notes_after.empty()) {
            EXPECT_EQ(notes_now, c.notes_after);
        }
        if (!c.conflicted.empty()) {
            // Which side comes first between the markers is left open; the test asks only that a
            // marker and both versions of line three are in the file.
            EXPECT_NE(notes_now.find("<<<<<<<"), std::string::npos) << notes_now;
            EXPECT_NE(notes_now.find("mine"), std::string::npos) << notes_now;
            EXPECT_NE(notes_now.find("theirs"), std::string::npos) << notes_now;
        }
        if (!c.placed.empty()) {
            EXPECT_EQ(read_file(daily), c.untracked);
            // Checked for each row that places a file, without a look at c.executable. It holds
            // because the one such row sets that flag; a new row with placed files must set it too
            // or this fails.
            EXPECT_NE(fs::status(daily).permissions() & fs::perms::owner_exec, fs::perms::none);
        }
        if (!c.taken.empty()) {
            EXPECT_EQ(read_file(daily), c.taken);
        }
        for (const auto& [name, written] : c.beside) EXPECT_EQ(read_file(repo / written), c.untracked);
        if (c.folder_is_link) {
            EXPECT_TRUE(fs::is_symlink(repo / "journal"));
            // Nothing was written through the link: the copy went into a real folder with a name
            // of its own, beside the link.
            EXPECT_TRUE(fs::is_empty(outside));
        }
    }
}

TEST_F(Restore, BringsBackAnEntryWhoseParentsAreGoneFromItsTree) {
    write_file(worktree / "seed.txt", "mine\n");
    write_file(worktree / "daily.md", "today\n");
    set_aside(worktree);
    const std::string entry = git_stdout(worktree, {"rev-parse", "stash@{0}"});
    // What a "git gc --prune=now" racing the stash leaves: the index commit gone.
    const std::string index = git_stdout(worktree, {"rev-parse", "stash@{0}^2"});
    // A stash entry is a commit whose second parent holds the index. Fresh objects lie loose under
    // the first two digits of their id, so removing one file makes that parent unreadable. The
    // next assertion makes sure git itself can no longer apply the entry, or the test would prove
    // nothing.
    ASSERT_TRUE(fs::remove(worktree / ".git" / "objects" / index.substr(0, 2) / index.substr(2)));
    ASSERT_NE(git_output(worktree, {"stash", "apply", entry}).status, 0) << "git still applies it";

    const auto listed = kiv::set_aside_entries(worktree, 30s);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE(listed->front().applicable);
    // Tracked files come before untracked ones; sorted by name, daily.md would be first.
    EXPECT_EQ(listed->front().files, (std::vector<std::string>{"seed.txt", "daily.md"}));

    const auto restored = kiv::restore_set_aside(worktree, "stash@{0}", 30s);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_TRUE(restored->from_tree);
    // Bringing everything back is not enough to drop an entry restored from its tree. The
    // committed seed.txt keeps its name and gets no merge, so the entry's version goes beside it,
    // while daily.md finds its name free.
    EXPECT_FALSE(restored->dropped);
    EXPECT_EQ(restored->placed, std::vector<std::string>{"daily.md"});
    EXPECT_EQ(restored->beside, (Beside{{"seed.txt", "seed (your copy).txt"}}));
    EXPECT_TRUE(restored->merged.empty());
    EXPECT_EQ(read_file(worktree / "seed.txt"), "seed\n");
    EXPECT_EQ(read_file(worktree / "seed (your copy).txt"), "mine\n");
    EXPECT_EQ(read_file(worktree / "daily.md"), "today\n");
    EXPECT_TRUE(kept(worktree, entry));

    // Again, as a person would once the first try left the entry: nothing
    // new is written, and the same names are given.
    const auto again = kiv::restore_set_aside(worktree, "0", 30s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->placed, restored->placed);
    EXPECT_EQ(again->beside, restored->beside);
    EXPECT_FALSE(fs::exists(worktree / "seed (your copy 2).txt"));
}

// A tracked file kiv set aside that a commit since turned into a link,
// to a file outside or one inside: restoring writes nothing through the
// link, and the person's lines stay in the entry or beside.
TEST_F(Restore, NeverWritesThroughALinkThatTookATrackedFilesPlace) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKey me@laptop\n");
    int row = 0;
    // The first target is an absolute path outside the clone; the second is relative, so the link
    // resolves to the tracked other.txt next to it.
    for (const fs::path& to : {outside / "authorized_keys", fs::path("other.txt")}) {
        SCOPED_TRACE(to.string());
        const fs::path repo = fresh_clone("link" + std::to_string(row++));
        commit_file(repo, "notes.txt", notes, "notes");
        commit_file(repo, "other.txt", "other\n", "other");
        // The added line "mine" is what the search at the end looks for, so it must not occur in
        // any other file here.
        write_file(repo / "notes.txt", std::string(notes) + "mine\n");
        set_aside(repo);
        fs::remove(repo / "notes.txt");
        fs::create_symlink(to, repo / "notes.txt");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "a link"});

        (void)kiv::restore_set_aside(repo, "stash@{0}", 30s);

        // The result of the restore is dropped on purpose: refusing and writing a copy are both
        // accepted, as long as neither target changes and the link stays.
        EXPECT_EQ(read_file(outside / "authorized_keys"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKey me@laptop\n");
        EXPECT_EQ(read_file(repo / "other.txt"), "other\n");
        EXPECT_TRUE(fs::is_symlink(repo / "notes.txt"));
        // An entry left in the stash is enough. Failing that, the line must be in a file at the
        // top of the clone, since the loop does not go into subfolders.
        bool found = !stash_ids(repo).empty();
        for (const auto& e : fs::directory_iterator(repo))
            if (e.is_regular_file() && read_file(e.path()).find("mine\n") != std::string::npos) found = true;
        EXPECT_TRUE(found) << "the person's lines are neither in the entry nor beside";
    }
}

TEST_F(Restore, RefusesWhileThePersonsOperationStands) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> start;  // git commands that leave it standing
    };
    // The merge stops before its commit because of --no-commit. The rebase stops because its exec
    // step runs "false", after the commit was replayed.
    const std::vector<Case> cases = {
        {"a merge", {{"checkout", "-q", "-b", "side"},
                     {"commit", "-q", "--allow-empty", "-m", "side"},
                     {"checkout", "-q", "-"},
                     {"merge", "-q", "--no-ff", "--no-commit", "side"}}},
        {"a rebase", {{"commit", "-q", "--allow-empty", "-m", "next"},
                      {"rebase", "-q", "--exec", "false", "HEAD~1"}}},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = fresh_clone("op" + std::to_string(row++));
        write_file(repo / "seed.txt", "mine\n");
        write_file(repo / "daily.md", "today\n");
        set_aside(repo);
        const std::string entry = git_stdout(repo, {"rev-parse", "stash@{0}"});
        // The exit status is ignored because the rebase is meant to fail. The changes were stashed
        // first, since git will not start a rebase over uncommitted edits to tracked files.
        for (const auto& args : c.start) (void)git_output(repo, args);

        const auto refused = kiv::restore_set_aside(repo, "stash@{0}", 30s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, PullError::Kind::OperationUnderWay);
        // Neither the tracked edit nor the untracked file has come back, so the refusal came
        // before anything was written.
        EXPECT_EQ(read_file(repo / "seed.txt"), "seed\n");
        EXPECT_FALSE(fs::exists(repo / "daily.md"));
        EXPECT_TRUE(kept(repo, entry));
    }
}

TEST_F(Restore, RefusesWhatKivDidNotSetAside) {
    write_file(worktree / "seed.txt", "mine\n");
    git_ok(worktree, {"stash", "push", "-m", "my own"});
    const auto before = stash_ids(worktree);
    // The first two name a real entry that is not kiv's; the others are a position past the end,
    // two that are not valid positions, and an empty name. All get the same kind of error.
    for (const std::string_view entry : {"stash@{0}", "0", "stash@{3}", "stash@{x}", "-1", ""}) {
        SCOPED_TRACE(entry);
        const auto refused = kiv::restore_set_aside(worktree, entry, 30s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, PullError::Kind::NoSuchEntry);
        EXPECT_FALSE(refused.error().message.empty());
    }
    EXPECT_EQ(read_file(worktree / "seed.txt"), "seed\n");
    EXPECT_EQ(stash_ids(worktree), before);
}

// A file edited since (after a pull, one that holds conflict markers) is
// one git will not merge into: the entry's version goes beside it, the
// edit stays, and so does the entry.
TEST_F(Restore, AFileEditedSinceGetsTheEntrysVersionBesideIt) {
    write_file(worktree / "seed.txt", "mine\n");
    write_file(worktree / "daily.md", "today\n");
    set_aside(worktree);
    const std::string entry = git_stdout(worktree, {"rev-parse", "stash@{0}"});
    write_file(worktree / "seed.txt", "newer\n");

    const auto restored = kiv::restore_set_aside(worktree, "stash@{0}", 30s);
    ASSERT_TRUE(restored) << restored.error().message;
    // A restore that could not merge a file still succeeds and reports it here. The untracked
    // daily.md comes back in the same call, but the entry is kept.
    EXPECT_EQ(restored->changed_since, std::vector<std::string>{"seed.txt"});
    EXPECT_EQ(read_file(worktree / "seed.txt"), "newer\n");
    EXPECT_EQ(read_file(worktree / "seed (your copy).txt"), "mine\n");
    EXPECT_EQ(read_file(worktree / "daily.md"), "today\n");
    EXPECT_FALSE(restored->dropped);
    EXPECT_TRUE(kept(worktree, entry));
}

TEST_F(Restore, ListsKivsEntriesNewestFirst) {
    // A repository with nothing stashed gives an empty list and not an error.
    const auto none = kiv::set_aside_entries(worktree, 30s);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    write_file(worktree / "seed.txt", "first\n");
    set_aside(worktree, "kiv: pull from origin/" + branch);
    write_file(worktree / "seed.txt", "my own\n");
    git_ok(worktree, {"stash", "push", "-m", "mine"});
    write_file(worktree / "seed.txt", "second\n");
    write_file(worktree / "new.txt", "new\n");
    set_aside(worktree, "kiv: your changes, set aside for a pull");

    const auto listed = kiv::set_aside_entries(worktree, 30s);
    ASSERT_TRUE(listed) << listed.error().message;
    // Three entries are in the stash, and the person's own in the middle is left out. The others
    // keep git's positions, so the list goes from stash@{0} to stash@{2}.
    ASSERT_EQ(listed->size(), 2u);
    // The expected time is read from the stash commit itself, in whole seconds, so the test does
    // not depend on when or how fast it runs.
    const auto time_of = [&](const std::string& name) {
        return std::chrono::sys_seconds(std::chrono::seconds(
            std::stoll(git_stdout(worktree, {"log", "-1", "--format=%ct", name}))));
    };
    // Git puts "On <branch>: " before the message given to stash push, and the listed text keeps
    // it. The files are again tracked first, then untracked, although new.txt sorts before
    // seed.txt.
    const kiv::SetAsideEntry newest{"stash@{0}", git_stdout(worktree, {"rev-parse", "stash@{0}"}),
                                    "On " + branch + ": kiv: your changes, set aside for a pull",
                                    time_of("stash@{0}"), {"seed.txt", "new.txt"}, true};
    const kiv::SetAsideEntry oldest{"stash@{2}", git_stdout(worktree, {"rev-parse", "stash@{2}"}),
                                    "On " + branch + ": kiv: pull from origin/" + branch,
                                    time_of("stash@{2}"), {"seed.txt"}, true};
    EXPECT_EQ(listed->at(0), newest);
    EXPECT_EQ(listed->at(1), oldest);
}

}  // namespace
