// Two machines that share one branch collide in ways other than lines
// against lines: one deletes a file the other edits, one adds a file where
// the other adds a folder, both change a file that is not text, both add
// lines at the end. Each is said in words that name the kind, settled
// without a git operation left for the person and without losing either
// side, and the next looks of both watches bring the machines level. Real
// git: two clones of one bare origin, each with its own identity.
#include <gtest/gtest.h>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree.hpp>

#include <atomic>
#include <functional>
#include <string_view>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class CollisionKinds : public RealGit {
protected:
    // The seeder is the laptop and the worktree the desk, each named, with
    // `files` on origin that both hold, and sharing on (new files too, with
    // `new_files`).
    void machines(const std::function<void(const fs::path&)>& files, bool new_files) {
        laptop = seeder;
        desk = worktree;
        git_ok(laptop, {"config", "user.name", "Lee on the laptop"});
        git_ok(desk, {"config", "user.name", "Lee at the desk"});
        files(laptop);
        git_ok(laptop, {"add", "-A"});
        git_ok(laptop, {"commit", "-q", "--allow-empty", "-m", "the files both hold"});
        git_ok(laptop, {"push", "-q", "origin", branch});
        for (const auto& machine : {laptop, desk})
            ASSERT_TRUE(kiv::write_share_setting(machine, branch, {true, new_files}, 30s));
        ASSERT_TRUE(kiv::pull({desk, branch, kiv::unattended_pull_options(0s)}));
    }

    // What the watch does with the saves of one machine: commit them.
    static std::optional<std::string> commit(const fs::path& top, const std::string& machine) {
        kiv::CommitRequest r{top, machine};
        r.settle = 0s;
        const auto made = kiv::commit_settled(r);
        return made ? made->commit : std::nullopt;
    }
    static bool push(const fs::path& top) { return kiv::push_shared(kiv::PushRequest{top}).has_value(); }
    static std::string tip(const fs::path& top, const std::string& rev = "HEAD") {
        return git_stdout(top, {"rev-parse", rev});
    }

    // Each git command of a pull, with a look first for any operation of
    // git's under way in the worktree.
    kiv::GitRunner watched(const fs::path& top) {
        return [this, top](std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                           std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) {
            if (under_way_in(top)) under_way = true;
            return kiv::run_git_output(args, input, limit, env);
        };
    }
    static bool under_way_in(const fs::path& top) {
        for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"})
            if (fs::exists(top / ".git" / name)) return true;
        return false;
    }

    // One look of a machine's watch: commit its saves, push, pull.
    void tick(const fs::path& top, const std::string& machine) {
        (void)commit(top, machine);
        (void)push(top);
        auto options = kiv::unattended_pull_options(0s);
        options.runner = watched(top);
        (void)kiv::pull({top, branch, options});
    }

    // Whether `line` is in some file of the desk's worktree, on origin, or
    // in one of the desk's stash entries: kept, wherever it is.
    bool kept(const std::string& line) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(desk, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && contains(read_file(it->path()), line)) return true;
        }
        if (git_output(remote, {"grep", "-q", "-F", "-e", line, branch, "--"}).status == 0) return true;
        const std::string entries = git_stdout(desk, {"stash", "list", "--format=%H"});
        for (std::size_t at = 0; at + 40 <= entries.size(); at += 41)
            for (const std::string& rev : {entries.substr(at, 40), entries.substr(at, 40) + "^3"})
                if (git_output(desk, {"grep", "-q", "-F", "-a", "-e", line, rev, "--"}).status == 0) return true;
        return false;
    }

    fs::path laptop, desk;
    std::atomic<bool> under_way{false};
};

// The desk's push loses the race each time; its watch takes its own commit
// back into the files and settles the collision by its kind.
TEST_F(CollisionKinds, EachKindIsNamedSettledAndLosesNothing) {
    using Edit = std::function<void(const fs::path&)>;
    struct Row {
        const char* name;
        Edit before;               // the files both machines hold
        Edit on_laptop, on_desk;   // each machine's saves
        std::vector<std::string> said;   // words of the desk's pull
        std::vector<std::string> sides;  // a line of each side, kept somewhere
        // Sharing takes new files too: a folder or file of one side alone
        // is new. The others share only what git tracks, as 'kiv share on'.
        bool new_files = false;
        // The desk's commit was taken back into the files (else replayed).
        bool taken_back = true;
        // Where the one thing the words say to do, 'kiv restore', puts the
        // desk's side kept in the entry, beside origin's.
        const char* beside = nullptr;
    };
    const auto put = [](std::string path, std::string text) {
        return [=](const fs::path& top) {
            fs::create_directories((top / path).parent_path());
            write_file(top / path, text);
        };
    };
    const auto gone = [](std::string path) { return [=](const fs::path& top) { fs::remove(top / path); }; };
    const Edit nothing = [](const fs::path&) {};
    const auto and_then = [](Edit first, Edit second) {
        return [=](const fs::path& top) {
            first(top);
            second(top);
        };
    };
    const Row rows[] = {
        {"deleted on the desk, edited on the laptop", put("notes.md", "one\ntwo\n"), put("notes.md", "one\ntwo, the laptop's\n"),
         gone("notes.md"),
         {"'notes.md' was deleted on desk (this machine", "and edited on laptop", "the edit is kept",
          "delete it again if it should go"},
         {"two, the laptop's"}},
        {"edited on the desk, deleted on the laptop", put("notes.md", "one\ntwo\n"), gone("notes.md"),
         put("notes.md", "one\ntwo, the desk's\n"),
         {"'notes.md' was deleted on laptop", "and edited on desk (this machine", "the edit is kept",
          "delete it again if it should go"},
         {"two, the desk's"}},
        {"a file on the desk, a folder on the laptop", nothing, put("proj/a.md", "the laptop's folder\n"),
         put("proj", "the desk's file\n"),
         {"'proj' is a file on desk (this machine", "and a folder on laptop", "laptop's folder is there now",
          "kiv restore stash@{0}"},
         {"the laptop's folder", "the desk's file"},
         true, true, "proj (your copy)"},
        {"a folder on the desk, a file on the laptop", nothing, put("proj", "the laptop's file\n"),
         put("proj/a.md", "the desk's folder\n"),
         {"'proj' is a folder on desk (this machine", "and a file on laptop", "laptop's file is there now",
          "kiv restore stash@{0}"},
         {"the laptop's file", "the desk's folder"},
         true, true, "proj (your copy)/a.md"},
        {"a file that is not text, changed on both", put("pic.bin", std::string("\0\1old\n", 6)),
         put("pic.bin", std::string("\0\1the laptop's\n", 15)), put("pic.bin", std::string("\0\1the desk's\n", 13)),
         {"both machines changed 'pic.bin', which is not text"},
         {"the laptop's", "the desk's"}},
        {"lines added at the end on both", put("todo.md", "milk\n"), put("todo.md", "milk\nthe laptop's bread\n"),
         put("todo.md", "milk\nthe desk's eggs\n"),
         {"both machines added lines to 'todo.md' at the same place: both are kept"},
         {"the laptop's bread", "the desk's eggs"},
         false,
         false},
        // The deletion makes the desk take its commit back, and the lines
        // added at the end come back through the files' merge.
        {"lines added at the end on both, beside a deletion",
         and_then(put("todo.md", "milk\n"), put("notes.md", "one\ntwo\n")),
         and_then(put("todo.md", "milk\nthe laptop's bread\n"), gone("notes.md")),
         and_then(put("todo.md", "milk\nthe desk's eggs\n"), put("notes.md", "one\ntwo, the desk's\n")),
         {"both machines added lines to 'todo.md' at the same place: both are kept", "'notes.md' was deleted on laptop"},
         {"the laptop's bread", "the desk's eggs", "two, the desk's"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir fresh;
        remote = fresh.path() / "remote.git";
        seeder = fresh.path() / "laptop";
        worktree = fresh.path() / "desk";
        branch = seed_remote(remote, seeder, worktree);
        ASSERT_NO_FATAL_FAILURE(machines(row.before, row.new_files));
        under_way = false;

        row.on_laptop(laptop);
        row.on_desk(desk);
        ASSERT_TRUE(commit(laptop, "laptop"));
        ASSERT_TRUE(push(laptop));
        ASSERT_TRUE(commit(desk, "desk"));
        ASSERT_FALSE(push(desk)) << "origin moved: the desk's push cannot be a fast-forward";

        auto options = kiv::unattended_pull_options(0s);
        options.runner = watched(desk);
        const auto pulled = kiv::pull({desk, branch, options});
        ASSERT_TRUE(pulled) << pulled.error().message;
        EXPECT_EQ(pulled->taken_back, row.taken_back ? 1u : 0u);
        EXPECT_FALSE(under_way.load()) << "a rebase, merge or the like stood in the worktree";
        EXPECT_FALSE(under_way_in(desk));
        const kiv::PullTarget target{desk, branch, branch, std::nullopt, ""};
        std::string said = kiv::describe_summary(kiv::summarize(target, *pulled, 30s), branch);
        for (const auto& note : kiv::describe_kept(*pulled)) said += "\n" + note;
        for (const auto& words : row.said) EXPECT_TRUE(contains(said, words)) << words << "\n" << said;
        for (const char* word : {"the same lines", "~", "rebase", "cherry-pick", "HEAD", "--continue", "index",
                                 "untracked"})
            EXPECT_FALSE(contains(said, word)) << word << "\n" << said;
        // Nothing waits for the person: each is settled, and said.
        EXPECT_FALSE(pulled->waits_for_person()) << said;
        for (const auto& line : row.sides) EXPECT_TRUE(kept(line)) << line << " is lost\n" << said;

        // The next looks of both watches bring them level: one tip, and
        // nothing changed or left aside as a file on either.
        for (int round = 0; round < 3; ++round) {
            tick(desk, "desk");
            tick(laptop, "laptop");
        }
        EXPECT_FALSE(under_way.load());
        const std::string at = git_stdout(remote, {"rev-parse", branch});
        EXPECT_EQ(tip(desk), at);
        EXPECT_EQ(tip(laptop), at);
        EXPECT_EQ(git_stdout(desk, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(git_stdout(laptop, {"status", "--porcelain", "--untracked-files=all"}), "");
        for (const auto& line : row.sides) EXPECT_TRUE(kept(line)) << line << " is lost after the looks";
        if (row.beside) {
            const auto restored = kiv::restore_set_aside(desk, "stash@{0}", 30s);
            ASSERT_TRUE(restored) << restored.error().message;
            EXPECT_TRUE(contains(read_file(desk / row.beside), "the desk's")) << row.beside;
        }
    }
}

// A commit the person made by hand is never taken back: the watch leaves
// the worktree as it is and says why, naming how the commit and origin
// collide, and no name of git's making.
TEST_F(CollisionKinds, ACommitByHandThatCollidesIsToldByItsKind) {
    using Edit = std::function<void(const fs::path&)>;
    const auto put = [](std::string path, std::string text) {
        return [=](const fs::path& top) {
            fs::create_directories((top / path).parent_path());
            write_file(top / path, text);
        };
    };
    const auto gone = [](std::string path) { return [=](const fs::path& top) { fs::remove(top / path); }; };
    const Edit other = put("other.md", "other\n");
    struct Row {
        const char* name;
        Edit before, on_origin, by_hand;
        const char* said;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"deleted on origin", put("notes.md", "one\n"), gone("notes.md"), put("notes.md", "one, mine\n"),
         "collide: origin deletes 'notes.md', which the commit edits", {"notes.md"}},
        {"deleted in the commit", put("notes.md", "one\n"), put("notes.md", "one, origin's\n"), gone("notes.md"),
         "collide: the commit deletes 'notes.md', which origin edits", {"notes.md"}},
        {"a file in the commit, a folder on origin", other, put("proj/a.md", "a\n"), put("proj", "p\n"),
         "collide: 'proj' is a file in the commit and a folder on origin", {"proj"}},
        {"a folder in the commit, a file on origin", other, put("proj", "p\n"), put("proj/a.md", "a\n"),
         "collide: 'proj' is a folder in the commit and a file on origin", {"proj"}},
        {"not text", put("pic.bin", std::string("\0old\n", 5)), put("pic.bin", std::string("\0origin\n", 8)),
         put("pic.bin", std::string("\0mine\n", 6)), "collide: both change 'pic.bin', which is not text",
         {"pic.bin"}},
        {"the same lines", put("todo.md", "milk\n"), put("todo.md", "oat milk\n"), put("todo.md", "soy milk\n"),
         "change the same lines in 'todo.md'", {"todo.md"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir fresh;
        remote = fresh.path() / "remote.git";
        seeder = fresh.path() / "origin-side";
        worktree = fresh.path() / "mine";
        branch = seed_remote(remote, seeder, worktree);
        desk_pushes(row.before);
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
        desk_pushes(row.on_origin);
        row.by_hand(worktree);
        git_ok(worktree, {"add", "-A"});
        git_ok(worktree, {"commit", "-q", "-m", "by hand"});
        const std::string before = tip(worktree);

        const auto pulled = kiv::pull({worktree, branch, kiv::unattended_pull_options(0s)});
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().kind, kiv::PullError::Kind::CommitsConflict);
        const std::string& said = pulled.error().message;
        EXPECT_TRUE(contains(said, row.said)) << said;
        EXPECT_TRUE(contains(said, "your commit ")) << said;
        if (std::string_view(row.name) != "the same lines") {
            EXPECT_FALSE(contains(said, "the same lines")) << said;
        }
        EXPECT_FALSE(contains(said, "~")) << said;
        EXPECT_EQ(pulled.error().conflicts, row.files);
        EXPECT_EQ(tip(worktree), before);
        EXPECT_FALSE(under_way_in(worktree));
    }
}

}  // namespace
