// The update of a worktree as git's own checkout makes it, with real git:
// the person's git commands that write the index, run while kiv brings the
// files to origin's tip, fail at once on git's own lock and never record a
// half-made update; a lock that is not kiv's stays. And a disk that fills
// up after kiv set an edit aside: the failure names the entry, and no later
// pull writes origin's version over the file while the edit is in an entry
// nobody was told of (on a small file system of its own, mounted for the
// test where the machine allows it).
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/undo.hpp>
#include <kiv/sync/worktree.hpp>
#include "sync/repo/git_dir.hpp"
#include "sync/repo/index_lock.hpp"
#include "unit/printers.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::PullError;
using kiv::PullOptions;
using kiv::PullSummary;
using namespace kiv::test;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const std::string todo = "1. buy milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights\n";

void replace_line(const fs::path& file, std::string_view from, std::string_view to) {
    std::string text = read_file(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_file(file, text);
}

std::expected<PullSummary, PullError> pull_in(const fs::path& worktree, PullOptions options) {
    const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
    if (!target) return std::unexpected(target.error());
    return kiv::pull_target(*target, std::move(options));
}

// Everything a person reads of a pull: its summary, or its failure whole.
std::string words_of(const std::expected<PullSummary, PullError>& pulled, const fs::path& worktree,
                     const std::string& branch) {
    if (pulled) return kiv::describe_summary(*pulled, branch);
    const auto m = kiv::describe_failure(pulled.error(), {worktree, branch, {}});
    std::string text = m.headline;
    for (const auto& line : m.details) text += "\n" + line;
    for (const auto& line : m.hints) text += "\n" + line;
    return text;
}

// Runs `act` once, just before the pull's first git command whose
// arguments hold `before`.
PullOptions acting_before(PullOptions options, std::string before, std::function<void()> act) {
    options.runner = [before = std::move(before), act = std::move(act), fired = false](
                         std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                         std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) mutable {
        if (!fired && std::find(args.begin(), args.end(), before) != args.end()) {
            fired = true;
            act();
        }
        return kiv::run_git_output(args, input, limit, env);
    };
    return options;
}

class UpdateLock : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        write_file(seeder / "todo.md", todo);
        write_file(seeder / "other.md", "other\n");
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }
};

struct Window {
    const char* name;
    /// The pull's git command before which the person commits.
    const char* before;
    /// What the desk adds to one file and removes from another.
    const char* added;
    const char* removed;
};

constexpr Window windows[] = {
    {"as the files are brought to origin's tip", "read-tree", "desk: first\n", "3. water plants\n"},
    {"after the files came, before the branch moved", "update-ref", "desk: second\n", "4. pay rent\n"},
};

// The person's "git add -A && git commit" inside kiv's update: it fails at
// once with git's own words for the lock, and tried again afterwards it
// records their own change alone; origin's lines are origin's commit, in
// HEAD and in the files, and no commit of the person's adds or removes one.
TEST_F(UpdateLock, APersonsCommitInsideTheUpdateWaitsAndNeverRecordsHalfOfIt) {
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        desk_pushes([&](const fs::path& r) {
            write_file(r / "other.md", read_file(r / "other.md") + w.added);
            replace_line(r / "todo.md", w.removed, "");
        });
        write_file(worktree / "person.md", std::string("the person's own, ") + w.before + "\n");
        const std::string before = git_stdout(worktree, {"rev-parse", "HEAD"});
        std::optional<kiv::test::GitOutput> add, commit;
        const auto options = acting_before(kiv::person_pull_options(), w.before, [&] {
            add = git_output(worktree, {"add", "-A"});
            commit = git_output(worktree, {"commit", "-q", "-m", "the person's commit"});
        });
        const auto pulled = pull_in(worktree, options);
        ASSERT_TRUE(pulled.has_value()) << words_of(pulled, worktree, branch);
        ASSERT_TRUE(add && commit);
        EXPECT_NE(add->status, 0);
        EXPECT_TRUE(contains(add->err, "index.lock': File exists")) << add->err;
        EXPECT_NE(commit->status, 0) << "a commit landed inside kiv's update";

        // The person tries again, as git told them to.
        git_ok(worktree, {"add", "-A"});
        git_ok(worktree, {"commit", "-q", "-m", "the person's commit"});
        const std::string theirs = git_stdout(worktree, {"show", "--format=", "--name-only", "HEAD"});
        EXPECT_EQ(theirs, "person.md");
        // No commit but the desk's and this one since.
        EXPECT_EQ(git_stdout(worktree, {"rev-list", "--count", before + "..HEAD"}), "2");
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD^"}), git_stdout(worktree, {"rev-parse", "origin/" + branch}));
        EXPECT_TRUE(contains(read_file(worktree / "other.md"), w.added));
        EXPECT_FALSE(contains(read_file(worktree / "todo.md"), w.removed));
        EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain", "--untracked-files=all"}), "");
        git_ok(worktree, {"push", "-q", "origin", branch});
        git_ok(seeder, {"pull", "-q", "--ff-only", "origin", branch});
    }
}

// A lock of another git (or of a git that crashed) is never kiv's to
// remove: the pull fails in git's words, and nothing moved.
TEST_F(UpdateLock, ALockKivDidNotTakeStaysAndTheUpdateWaits) {
    desk_pushes([](const fs::path& r) { replace_line(r / "other.md", "other\n", "other, from the desk\n"); });
    const std::string head = git_stdout(worktree, {"rev-parse", "HEAD"});
    const fs::path lock = worktree / ".git" / "index.lock";
    write_file(lock, "");
    const auto pulled = pull_in(worktree, kiv::person_pull_options());
    ASSERT_FALSE(pulled.has_value());
    EXPECT_TRUE(contains(words_of(pulled, worktree, branch), "index.lock")) << words_of(pulled, worktree, branch);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(worktree / "other.md"), "other\n");
    fs::remove(lock);
    const auto again = pull_in(worktree, kiv::person_pull_options());
    ASSERT_TRUE(again.has_value()) << words_of(again, worktree, branch);
    EXPECT_EQ(read_file(worktree / "other.md"), "other, from the desk\n");
}

// In a linked worktree the index is the worktree's own, in its git
// directory under the main one's: that is the one kiv locks.
TEST_F(UpdateLock, ALinkedWorktreesOwnIndexIsTheOneHeld) {
    const fs::path linked = tmp.path() / "linked";
    git_ok(worktree, {"switch", "-q", "-c", "parked"});
    git_ok(worktree, {"worktree", "add", "-q", linked.string(), branch});
    desk_pushes([](const fs::path& r) { replace_line(r / "other.md", "other\n", "other, from the desk\n"); });
    std::optional<kiv::test::GitOutput> commit;
    write_file(linked / "person.md", "the person's own\n");
    auto options = acting_before(kiv::person_pull_options(), "update-ref", [&] {
        commit = git_output(linked, {"commit", "-q", "-a", "--allow-empty", "-m", "inside"});
    });
    const auto pulled = pull_in(linked, options);
    ASSERT_TRUE(pulled.has_value()) << words_of(pulled, linked, branch);
    ASSERT_TRUE(commit.has_value());
    EXPECT_NE(commit->status, 0);
    EXPECT_TRUE(contains(commit->err, "index.lock': File exists")) << commit->err;
    EXPECT_EQ(read_file(linked / "other.md"), "other, from the desk\n");
    EXPECT_FALSE(fs::exists(worktree / ".git" / "index.lock"));
}

// kiv undo moves the branch the same way: the person's "git commit -a",
// run just before its branch moves (by a git first on PATH that plays the
// person, then runs the real one), fails on the lock and never records
// the undone files as theirs.
TEST_F(UpdateLock, APersonsCommitInsideAnUndoWaitsToo) {
    desk_pushes([](const fs::path& r) { replace_line(r / "other.md", "other\n", "other, from the desk\n"); });
    const auto pulled = pull_in(worktree, kiv::person_pull_options());
    ASSERT_TRUE(pulled.has_value()) << words_of(pulled, worktree, branch);
    const std::string before = git_stdout(worktree, {"rev-parse", "HEAD^"});
    replace_line(worktree / "todo.md", "4. pay rent\n", "4. pay rent on Friday\n");

    std::string real;
    for (std::string_view rest = std::getenv("PATH"); !rest.empty() && real.empty();) {
        const std::string dir(rest.substr(0, rest.find(':')));
        rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
        if (!dir.empty() && dir.front() == '/' && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0)
            real = (fs::path(dir) / "git").string();
    }
    ASSERT_FALSE(real.empty());
    const fs::path shim = tmp.path() / "shim", said = tmp.path() / "person-said", ended = tmp.path() / "person-ended";
    fs::create_directories(shim);
    write_file(shim / "git", "#!/bin/sh\nfor a in \"$@\"; do\n"
                             "  if [ \"$a\" = update-ref ] && [ ! -e '" + ended.string() + "' ]; then\n"
                             "    (cd '" + worktree.string() + "' && env -u GIT_DIR -u GIT_INDEX_FILE '" + real +
                             "' commit -q -a -m inside) 2>'" + said.string() + "'\n"
                             "    echo $? >'" + ended.string() + "'\n  fi\ndone\nexec '" + real + "' \"$@\"\n");
    fs::permissions(shim / "git", fs::perms::owner_all);
    std::optional<kiv::UndoReport> undone;
    {
        const ScopedEnv path("PATH", shim.string() + ":" + std::getenv("PATH"));
        auto u = kiv::undo_last(worktree, 30s);
        ASSERT_TRUE(u.has_value()) << u.error().message;
        undone = std::move(*u);
    }
    ASSERT_TRUE(fs::exists(ended)) << "the person never got to commit";
    EXPECT_NE(read_file(ended), "0\n") << "a commit landed inside kiv's undo";
    EXPECT_TRUE(contains(read_file(said), "index.lock': File exists")) << read_file(said);
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), before);
    EXPECT_EQ(read_file(worktree / "other.md"), "other\n");
    git_ok(worktree, {"commit", "-q", "-a", "-m", "the person's commit"});
    EXPECT_EQ(git_stdout(worktree, {"show", "--format=", "--name-only", "HEAD"}), "todo.md");
}

// git stored the entry and stopped before it took the file back: the edit
// is still in the file, and the entry a copy of it. The next pull goes on
// with the edit where it is rather than stopping on it for ever.
TEST_F(UpdateLock, AnEntryWhoseEditIsStillInTheFileDoesNotStopTheNextPull) {
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); });
    replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    // The state such a stash leaves: kiv's mark (the stash was empty), its
    // entry, and the edit in place.
    write_file(worktree / ".git" / "kiv-update-aside", "-\n");
    git_ok(worktree, {"stash", "push", "-q", "-m", "kiv: your changes to files that also arrived, set aside for a pull",
                      "--", "todo.md"});
    git_ok(worktree, {"stash", "apply", "-q"});
    PullOptions options = kiv::person_pull_options();
    options.settle = 0s;
    const auto pulled = pull_in(worktree, options);
    ASSERT_TRUE(pulled.has_value()) << words_of(pulled, worktree, branch);
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "5. book flights to Oslo"));
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "1. buy oat milk"));
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
}

// An earlier pull set the edit aside and stopped before it could put it
// back; the person has saved the file again since, with or without that
// edit (an editor that kept its buffer, or one that reloaded the file).
// The entry cannot go back over the newer save, and the next pull goes on
// with that save where it is, the entry named, rather than stopping every
// pull on it for good.
class EarlierEntry : public UpdateLock, public testing::WithParamInterface<const char*> {};

TEST_P(EarlierEntry, ThatCannotGoBackOverANewerSaveStaysNamedAndThePullGoesOn) {
    const std::string saved = GetParam();  // the fifth line, as the person saved it since
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); });
    replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    write_file(worktree / ".git" / "kiv-update-aside", "-\n");
    git_ok(worktree, {"stash", "push", "-q", "-m", "kiv: your changes to files that also arrived, set aside for a pull",
                      "--", "todo.md"});
    replace_line(worktree / "todo.md", "5. book flights\n", saved);
    PullOptions options = kiv::person_pull_options();
    options.settle = 0s;
    const auto pulled = pull_in(worktree, options);
    ASSERT_TRUE(pulled.has_value()) << words_of(pulled, worktree, branch);
    const std::string now = read_file(worktree / "todo.md");
    EXPECT_TRUE(contains(now, saved)) << now;
    EXPECT_TRUE(contains(now, "1. buy oat milk")) << now;
    // The earlier edit is still in an entry, and the pull names it.
    const std::string entries = git_stdout(worktree, {"stash", "list", "--format=%H"});
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(contains(git_stdout(worktree, {"stash", "show", "-p", entries.substr(0, entries.find('\n'))}),
                         "+5. book flights to Oslo"));
    ASSERT_TRUE(pulled->report.earlier_kept_as);
    EXPECT_EQ(*pulled->report.earlier_kept_as, "stash@{0}");
    EXPECT_TRUE(contains(words_of(pulled, worktree, branch),
                         "stays in stash@{0}, as those files have changed again since: 'kiv restore stash@{0}'"))
        << words_of(pulled, worktree, branch);
    EXPECT_FALSE(fs::exists(worktree / ".git" / "kiv-update-aside"));
}

// An editor that kept its buffer writes the earlier edit back with the
// newer one; one that reloaded the file writes the newer one alone.
INSTANTIATE_TEST_SUITE_P(Saved, EarlierEntry,
                         testing::Values("5. book flights to Oslo, in May\n", "5. book flights, in May\n"));

TEST(IndexLock, LetsGoOnlyOfTheLockItTook) {
    const kiv::test::TempDir dir;
    const kiv::detail::GitDirs dirs{dir.path(), dir.path()};
    write_file(dir.path() / "index", "the person's index");
    {
        auto lock = kiv::detail::IndexLock::take(dirs);
        ASSERT_TRUE(lock.has_value());
        const auto second = kiv::detail::IndexLock::take(dirs);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), std::errc::file_exists);
        // Removed under kiv and taken by another git meanwhile: theirs stays.
        fs::remove(dir.path() / "index.lock");
        write_file(dir.path() / "index.lock", "another git's");
    }
    EXPECT_EQ(read_file(dir.path() / "index.lock"), "another git's");
    fs::remove(dir.path() / "index.lock");

    // Never through a link: one planted there is a lock someone holds.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "index.lock");
    EXPECT_FALSE(kiv::detail::IndexLock::take(dirs).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    fs::remove(dir.path() / "index.lock");

    {
        auto lock = kiv::detail::IndexLock::take(dirs);
        ASSERT_TRUE(lock.has_value());
        write_file(dir.path() / "new-index", "the new index");
        ASSERT_TRUE(lock->commit(dir.path() / "new-index").has_value());
    }
    EXPECT_EQ(read_file(dir.path() / "index"), "the new index");
    EXPECT_FALSE(fs::exists(dir.path() / "index.lock"));
}

// A file system of its own, a few hundred KB, that the test fills up.
class SmallDisk : public WithHome {
protected:
    void SetUp() override {
        if (!kiv::test::git_available()) GTEST_SKIP() << "git not on PATH";
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=640k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a small file system here (it takes root and mount rights): "
                         << std::strerror(errno);
        mounted = true;
        branch = kiv::test::seed_remote(disk / "remote.git", disk / "seeder", worktree);
        write_file(disk / "seeder" / "todo.md", todo);
        git_ok(disk / "seeder", {"add", "-A"});
        git_ok(disk / "seeder", {"commit", "-q", "-m", "notes"});
        git_ok(disk / "seeder", {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    // The desk's line arrives; the laptop's edit to the same file, of other
    // lines, waits uncommitted: kiv sets it aside to update.
    void desk_and_laptop_edit(std::string_view from, std::string_view to) {
        replace_line(disk / "seeder" / "todo.md", from, to);
        git_ok(disk / "seeder", {"commit", "-q", "-a", "-m", "from the desk"});
        git_ok(disk / "seeder", {"push", "-q", "origin", branch});
        replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    }

    void TearDown() override {
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    }

    // Writes until the file system says it is full: a big file first, then
    // small ones for whatever pages are left.
    void fill() {
        {
            std::ofstream out(filler, std::ios::binary | std::ios::app);
            const std::string block(4096, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
            }
        }
        for (int i = 0;; ++i) {
            std::ofstream small(disk / ("filler-" + std::to_string(i)), std::ios::binary);
            if (!(small << 'x' << std::flush)) break;
        }
    }

    void make_room() {
        std::error_code ec;
        fs::remove(filler, ec);
        for (int i = 0; fs::remove(disk / ("filler-" + std::to_string(i)), ec); ++i) {
        }
        fs::remove(worktree / ".git" / "hooks" / "reference-transaction", ec);
    }

    fs::path disk = tmp.path() / "disk";
    fs::path worktree = disk / "worktree";
    fs::path filler = disk / "filler";
    std::string branch;
    bool mounted = false;
};

enum class Fills { OnceTheEntryIsStored, BeforeTheFilesAreUpdated };

// The disk fills up after kiv has set the edit aside: the failure names the
// entry that holds it, unless it is back in the file. Once there is room
// again, the next pull puts it back or names it: origin's version never
// takes the file's place while the edit sits in an entry nobody was told of.
TEST_F(SmallDisk, AnEditSetAsideBeforeTheDiskFilledIsNamedAndNeverWrittenOver) {
    struct Row {
        Fills when;
        const char* name;
        const char* desk_from;
        const char* desk_to;
    };
    for (const Row& row : {Row{Fills::OnceTheEntryIsStored, "once the entry is stored", "1. buy milk\n",
                               "1. buy oat milk\n"},
                           Row{Fills::BeforeTheFilesAreUpdated, "before the files are updated", "2. call Ann\n",
                               "2. call Ann at 6pm\n"}}) {
        SCOPED_TRACE(row.name);
        const Fills when = row.when;
        // A fresh round: the stash empty, the laptop's edit uncommitted.
        make_room();
        git_ok(worktree, {"reset", "-q", "--hard", "HEAD"});
        git_ok(worktree, {"stash", "clear"});
        desk_and_laptop_edit(row.desk_from, row.desk_to);
        const std::string edit = "5. book flights to Oslo";
        PullOptions options = kiv::person_pull_options();
        options.settle = 0s;
        if (when == Fills::OnceTheEntryIsStored) {
            // git stores the entry, then takes the files back: the disk
            // fills in between.
            const fs::path hook = worktree / ".git" / "hooks" / "reference-transaction";
            write_file(hook, "#!/bin/sh\n[ \"$1\" = committed ] || exit 0\n"
                             "grep -q ' refs/stash$' || exit 0\n"
                             "cat /dev/zero >>'" + filler.string() + "' 2>/dev/null\nexit 0\n");
            fs::permissions(hook, fs::perms::owner_all);
        } else {
            options.runner = [&, stashed = false](std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                                 std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) mutable {
                if (std::find(args.begin(), args.end(), "push") != args.end() ||
                    std::find(args.begin(), args.end(), "store") != args.end())
                    stashed = true;
                if (stashed && std::find(args.begin(), args.end(), "read-tree") != args.end()) fill();
                return kiv::run_git_output(args, input, limit, env);
            };
        }
        const auto first = pull_in(worktree, options);
        ASSERT_FALSE(first.has_value()) << "the disk never filled";
        const std::string said = words_of(first, worktree, branch);
        const bool in_file = contains(read_file(worktree / "todo.md"), edit);
        const bool in_entry = contains(stash_text(worktree), edit);
        EXPECT_TRUE(in_file || in_entry) << "the edit is lost";
        if (!in_file) {
            EXPECT_TRUE(contains(said, "stash@{0}")) << said;
        }

        make_room();
        options.runner = nullptr;
        const auto second = pull_in(worktree, options);
        const std::string said_again = words_of(second, worktree, branch);
        const bool back = contains(read_file(worktree / "todo.md"), edit);
        if (!back) {
            EXPECT_TRUE(contains(stash_text(worktree), edit)) << "the edit is lost";
            EXPECT_TRUE(contains(said_again, "stash@{")) << "written over, unsaid: " << said_again;
        }
        if (second) {
            EXPECT_TRUE(contains(read_file(worktree / "todo.md"), row.desk_to));
        }
    }
}

}  // namespace
