// A save that undoes what kiv merged, with real git on two machines (the
// seeding clone is the desk, the worktree the laptop): an editor that read
// a file before kiv merged origin's lines into it writes its old buffer
// back. kiv says so once, keeps the merged file in an entry of its own,
// and on a shared branch commits nothing of that file until the person
// saves it again. And conflict markers of kiv's own, set aside by a later
// pull, are never kept as the person's work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree.hpp>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::PullError;
using kiv::PullSummary;
using kiv::UndoneMerge;
using namespace kiv::test;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

const std::string notes = "1. buy milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// An editor that saves by writing a file beside and renaming it over.
void editor_saves(const fs::path& file, std::string_view buffer) {
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
    write_file(temp, buffer);
    fs::rename(temp, file);
}

class UndoneMerges : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        write_file(seeder / "notes.md", notes);
        write_file(seeder / "other.md", "other\n");
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    void desk_pushes(std::string_view file, const std::string& content) {
        write_file(seeder / file, content);
        git_ok(seeder, {"commit", "-q", "-am", "from the desk"});
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    std::expected<PullSummary, PullError> pull(kiv::PullOptions options) {
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        if (!target) return std::unexpected(target.error());
        return kiv::pull_target(*target, std::move(options));
    }

    std::vector<UndoneMerge> undone() {
        auto found = kiv::look_for_undone_merges(worktree, 30s);
        EXPECT_TRUE(found) << (found ? "" : found.error().message);
        return found ? *found : std::vector<UndoneMerge>{};
    }

    // The laptop's edit, read by an editor, and the desk's that kiv's pull
    // merges into it: what the editor holds, and the merged file.
    std::pair<std::string, std::string> merge_under_an_editor() {
        const std::string yours = replaced(notes, "5. book flights\n", "5. book flights to Oslo\n");
        write_file(worktree / "notes.md", yours);
        const std::string buffer = read_file(worktree / "notes.md");
        desk_pushes("notes.md", replaced(notes, "1. buy milk\n", "1. buy oat milk\n"));
        const auto pulled = pull(kiv::unattended_pull_options(0s));
        EXPECT_TRUE(pulled) << (pulled ? "" : pulled.error().message);
        if (pulled) {
            EXPECT_EQ(pulled->report.merged, (std::vector<std::string>{"notes.md"}));
        }
        const std::string merged = read_file(worktree / "notes.md");
        EXPECT_TRUE(contains(merged, "oat milk") && contains(merged, "to Oslo")) << merged;
        return {buffer, merged};
    }
};

TEST_F(UndoneMerges, AnOldBufferWrittenBackIsSaidOnceAndTheMergedFileIsKept) {
    const auto [buffer, merged] = merge_under_an_editor();
    // Merged and not undone: nothing to say, and no entry.
    EXPECT_TRUE(undone().empty());
    const auto entries = [&] { return split_lines(git_stdout(worktree, {"stash", "list", "--format=%H"})).size(); };
    const std::size_t before = entries();

    editor_saves(worktree / "notes.md", buffer);
    const auto first = undone();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "notes.md");
    EXPECT_TRUE(first[0].fresh);
    EXPECT_EQ(first[0].entry_name, "stash@{0}");
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "stash@{0}"}), first[0].entry);
    // The entry holds the file as kiv merged it: origin's lines and the
    // person's, one command from the person's file.
    EXPECT_EQ(git_stdout(worktree, {"show", first[0].entry + ":notes.md"}) + "\n", merged);
    EXPECT_TRUE(contains(git_stdout(worktree, {"stash", "list", "-1", "--format=%gs"}), "kiv: 'notes.md'"));
    const auto listed = kiv::set_aside_entries(worktree, 30s);
    ASSERT_TRUE(listed);
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->front().commit, first[0].entry);
    // The file is left as the editor wrote it.
    EXPECT_EQ(read_file(worktree / "notes.md"), buffer);

    // Said once: later looks know it, and make no second entry.
    const auto again = undone();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again[0].fresh);
    EXPECT_EQ(again[0].entry, first[0].entry);
    EXPECT_EQ(entries(), before + 1);

    // The person saves anything else: the record is forgotten.
    write_file(worktree / "notes.md", buffer + "6. fix the bike\n");
    EXPECT_TRUE(undone().empty());
    editor_saves(worktree / "notes.md", buffer);
    EXPECT_TRUE(undone().empty());
}

TEST_F(UndoneMerges, ASharedBranchCommitsNothingOfTheUndoneFileUntilItIsSavedAgain) {
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
    const auto [buffer, merged] = merge_under_an_editor();
    editor_saves(worktree / "notes.md", buffer);
    write_file(worktree / "other.md", "other, from the laptop\n");

    kiv::CommitRequest request{worktree, "laptop"};
    request.settle = 0s;
    const auto made = kiv::commit_settled(request);
    ASSERT_TRUE(made) << made.error().message;
    // The other file goes in; the undone one does not, and is named.
    ASSERT_TRUE(made->commit);
    EXPECT_EQ(made->files, (std::vector<std::string>{"other.md"}));
    ASSERT_EQ(made->undone.size(), 1u);
    EXPECT_EQ(made->undone[0].path, "notes.md");
    EXPECT_TRUE(made->undone[0].fresh);
    EXPECT_TRUE(contains(git_stdout(worktree, {"show", "HEAD:notes.md"}), "oat milk"));

    // Looked at again, still held and not said again.
    const auto held = kiv::commit_settled(request);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_FALSE(held->commit);
    ASSERT_EQ(held->undone.size(), 1u);
    EXPECT_FALSE(held->undone[0].fresh);

    // Saved again: the person's file is the person's choice, and goes in.
    write_file(worktree / "notes.md", buffer + "6. fix the bike\n");
    const auto saved = kiv::commit_settled(request);
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE(saved->commit);
    EXPECT_EQ(saved->files, (std::vector<std::string>{"notes.md"}));
    EXPECT_TRUE(saved->undone.empty());
}

// A commit that stops after its look found the undo (the person staged a
// change of their own) still carries it, once.
TEST_F(UndoneMerges, ACommitThatStopsStillCarriesTheUndoItFound) {
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
    const auto [buffer, merged] = merge_under_an_editor();
    editor_saves(worktree / "notes.md", buffer);
    write_file(worktree / "other.md", "other, staged\n");
    git_ok(worktree, {"add", "other.md"});
    kiv::CommitRequest request{worktree, "laptop"};
    request.settle = 0s;
    const auto stopped = kiv::commit_settled(request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, kiv::ShareFailure::Staged);
    ASSERT_EQ(stopped.error().undone.size(), 1u);
    EXPECT_EQ(stopped.error().undone[0].path, "notes.md");
    EXPECT_TRUE(stopped.error().undone[0].fresh);
    const auto again = kiv::commit_settled(request);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().undone.empty());
}

// A save of the person's in the moments between git's update and the
// merge back (an editor that keeps saving) stays in the file: the merge
// writes over none, and the version set aside stays in its entry.
TEST_F(UndoneMerges, ASaveWhileKivMergesIsNeverWrittenOver) {
    const std::string yours = replaced(notes, "5. book flights\n", "5. book flights to Oslo\n");
    write_file(worktree / "notes.md", yours);
    desk_pushes("notes.md", replaced(notes, "1. buy milk\n", "1. buy oat milk\n"));
    const std::string later = yours + "6. renew the passport\n";
    kiv::PullOptions options = kiv::unattended_pull_options(0s);
    options.runner = [this, &later, fired = false](std::span<const std::string> args,
                                                   std::optional<std::span<const std::byte>> input,
                                                   std::chrono::nanoseconds limit,
                                                   const kiv::GitEnvironment& env) mutable {
        // The merge back's own merge: git has updated the file by now.
        if (!fired && std::find(args.begin(), args.end(), "merge-file") != args.end() &&
            read_file(worktree / "notes.md") == replaced(notes, "1. buy milk\n", "1. buy oat milk\n")) {
            fired = true;
            editor_saves(worktree / "notes.md", later);
        }
        return kiv::run_git_output(args, input, limit, env);
    };
    const auto pulled = pull(options);
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(read_file(worktree / "notes.md"), later);
    EXPECT_TRUE(pulled->report.merged.empty());
    EXPECT_EQ(pulled->report.left_in_stash, (std::vector<std::string>{"notes.md"}));
    ASSERT_TRUE(pulled->report.stashed);
    EXPECT_EQ(git_stdout(worktree, {"show", *pulled->report.stashed + ":notes.md"}) + "\n", yours);
}

// A commit of the merged file (kiv's own, once the merge settled on a
// shared branch) leaves the watch on it: an old buffer may still come back
// over it. A commit of anything else ends it.
TEST_F(UndoneMerges, OnlyACommitOfSomethingElseEndsTheRecord) {
    const auto [buffer, merged] = merge_under_an_editor();
    git_ok(worktree, {"commit", "-q", "-am", "merged"});
    editor_saves(worktree / "notes.md", buffer);
    const auto found = undone();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].fresh);
    git_ok(worktree, {"commit", "-q", "-am", "the old buffer, on purpose"});
    EXPECT_TRUE(undone().empty());
    EXPECT_FALSE(fs::exists(worktree / ".git" / "kiv-merged"));
}

// The first pull wrote conflict markers and kept the person's version in
// an entry; origin moved on, and a second pull set the untouched file
// aside again, where origin changed the same lines once more. What it set
// aside is kiv's own: no entry keeps it as the person's, and the file is
// merged anew from the person's version, with no markers inside markers.
TEST_F(UndoneMerges, MarkersOfKivsOwnAreNeverKeptAsThePersonsWork) {
    write_file(worktree / "notes.md", replaced(notes, "2. call Ann\n", "2. call Ann about the party\n"));
    desk_pushes("notes.md", replaced(notes, "2. call Ann\n", "2. call Ann at 6pm\n"));
    const auto first = pull(kiv::person_pull_options());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->report.conflicted, (std::vector<std::string>{"notes.md"}));
    ASSERT_TRUE(first->report.stashed);
    const std::string kept = *first->report.stashed;
    ASSERT_TRUE(contains(read_file(worktree / "notes.md"), "<<<<<<<"));

    desk_pushes("notes.md", replaced(notes, "2. call Ann\n", "2. call Ann at 7pm\n"));
    const auto second = pull(kiv::person_pull_options());
    ASSERT_TRUE(second) << second.error().message;
    // Only the first entry holds the person's version; nothing names the
    // markers as their work.
    EXPECT_EQ(git_stdout(worktree, {"stash", "list", "--format=%H"}), kept);
    EXPECT_TRUE(second->report.left_in_stash.empty());
    EXPECT_FALSE(contains(kiv::describe_summary(*second, branch), "also kept"));
    const std::string now = read_file(worktree / "notes.md");
    EXPECT_EQ(std::count(now.begin(), now.end(), '<'), 7) << now;
    EXPECT_TRUE(contains(now, "about the party") && contains(now, "at 7pm") && !contains(now, "6pm")) << now;
}

}  // namespace
