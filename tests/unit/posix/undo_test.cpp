// kiv undo with real git: each action of kiv's is taken back as its record
// says, and an undo that would cross what the person did since is refused
// with nothing changed.
#include <gtest/gtest.h>

#include <kiv/sync/actions.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/undo.hpp>
#include <kiv/sync/worktree.hpp>

#include <functional>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::KivAction;
using kiv::UndoError;
using namespace kiv::test;

class Undo : public RealGit {
protected:
    std::string head() { return git_stdout(worktree, {"rev-parse", "HEAD"}); }
    std::string origin_tip() { return git_stdout(remote, {"rev-parse", "refs/heads/" + branch}); }

    // A table's row gets an origin and clones of its own, in `dir`.
    void fresh_repositories(const TempDir& dir) {
        remote = dir.path() / "remote.git";
        seeder = dir.path() / "seeder";
        worktree = dir.path() / "worktree";
        branch = seed_remote(remote, seeder, worktree);
    }

    void pull() {
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        ASSERT_TRUE(target) << target.error().message;
        const auto pulled = kiv::pull_target(*target, kiv::person_pull_options());
        ASSERT_TRUE(pulled) << pulled.error().message;
    }

    void commit_settled() {
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
        kiv::CommitRequest r{worktree, "laptop"};
        r.settle = 0s;
        const auto made = kiv::commit_settled(r);
        ASSERT_TRUE(made && made->commit) << (made ? "nothing committed" : made.error().message);
    }

    void push() {
        const auto pushed = kiv::push_shared({worktree, 30s});
        ASSERT_TRUE(pushed && pushed->pushed) << (pushed ? "nothing pushed" : pushed.error().message);
    }
};

TEST_F(Undo, EachActionIsTakenBackAsItsRecordSays) {
    struct Case {
        const char* name;
        // kiv's action, with what the person did around it.
        std::function<void()> act;
        KivAction::Kind kind;
        std::function<void(const KivAction&, const kiv::UndoReport&)> check;
    };
    const Case cases[] = {
        {"a pull",
         [&] {
             commit_file(worktree, "mine.md", "mine\n", "mine");
             write_file(worktree / "draft.md", "a draft\n");
             push_change("from the desk\n");
             pull();
         },
         KivAction::Kind::Pull,
         [&](const KivAction& a, const kiv::UndoReport&) {
             EXPECT_EQ(head(), a.before);
             EXPECT_EQ(read_file(worktree / "seed.txt"), "seed\n");
             EXPECT_EQ(read_file(worktree / "mine.md"), "mine\n");
             EXPECT_EQ(read_file(worktree / "draft.md"), "a draft\n");
             EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "?? draft.md");
         }},
        {"a commit not pushed",
         [&] {
             write_file(worktree / "seed.txt", "saved\n");
             commit_settled();
         },
         KivAction::Kind::Commit,
         [&](const KivAction& a, const kiv::UndoReport&) {
             EXPECT_EQ(head(), a.before);
             EXPECT_EQ(read_file(worktree / "seed.txt"), "saved\n");
             EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M seed.txt");
             EXPECT_EQ(origin_tip(), a.before);
         }},
        {"a push",
         [&] {
             write_file(worktree / "seed.txt", "saved\n");
             commit_settled();
             push();
         },
         KivAction::Kind::Push,
         [&](const KivAction& a, const kiv::UndoReport& r) {
             ASSERT_TRUE(r.revert);
             EXPECT_EQ(head(), *r.revert);
             EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD^"}), a.after);
             EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD^{tree}"}),
                       git_stdout(worktree, {"rev-parse", a.before + "^{tree}"}));
             EXPECT_EQ(origin_tip(), *r.revert) << r.not_pushed.value_or("");
             EXPECT_EQ(read_file(worktree / "seed.txt"), "seed\n");
             EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "");
             // Which action went, and what it had sent, is said.
             EXPECT_EQ(r.files, (std::vector<std::string>{"seed.txt"}));
             const auto said = kiv::describe_undo(r);
             ASSERT_FALSE(said.empty());
             EXPECT_NE(said.front().find("which sent 'seed.txt' to origin"), std::string::npos) << said.front();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh;
        fresh_repositories(fresh);
        ASSERT_NO_FATAL_FAILURE(c.act());
        const auto recorded = kiv::last_action(worktree);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->kind, c.kind);
        EXPECT_EQ(recorded->after, c.kind == KivAction::Kind::Push ? origin_tip() : head());
        const auto undone = kiv::undo_last(worktree, 30s);
        ASSERT_TRUE(undone) << undone.error().message;
        EXPECT_EQ(undone->action, *recorded);
        c.check(*recorded, *undone);
        // Once undone, it is not undone twice.
        const auto again = kiv::undo_last(worktree, 30s);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, UndoError::Kind::NothingToUndo);
    }
}

// What the person did since kiv's action stands: the undo refuses, and
// changes nothing.
TEST_F(Undo, AnUndoThatWouldCrossWhatThePersonDidIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> since;
        UndoError::Kind kind;
    };
    const Case cases[] = {
        {"a commit of theirs after the pull", [&] { commit_file(worktree, "later.md", "later\n", "later"); },
         UndoError::Kind::Crossed},
        {"a switch to another branch", [&] { git_ok(worktree, {"checkout", "-q", "-b", "side"}); },
         UndoError::Kind::Crossed},
        {"their own edit to a file the pull brought",
         [&] { write_file(worktree / "seed.txt", "edited after the pull\n"); }, UndoError::Kind::Crossed},
        {"nothing recorded", [&] { kiv::forget_action(worktree); }, UndoError::Kind::NothingToUndo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh;
        fresh_repositories(fresh);
        push_change("from the desk\n");
        ASSERT_NO_FATAL_FAILURE(pull());
        c.since();
        const std::string before = head();
        const std::string files = git_stdout(worktree, {"status", "--porcelain"});
        const std::string seed = read_file(worktree / "seed.txt");
        const auto undone = kiv::undo_last(worktree, 30s);
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error().kind, c.kind) << undone.error().message;
        EXPECT_EQ(head(), before);
        EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), files);
        EXPECT_EQ(read_file(worktree / "seed.txt"), seed);
    }
}

}  // namespace

namespace {

// A watch's pull after an undo of a pull leaves the branch where the undo
// put it while origin's tip is the one taken back; a tip origin did not
// have yet brings everything in.
TEST_F(Undo, AnUndonePullIsNotPulledAgainUntilOriginHasSomethingNew) {
    push_change("from the desk\n");
    const std::string before = head();
    const std::string was = read_file(worktree / "seed.txt");
    pull();
    ASSERT_NE(head(), before);
    const auto undone = kiv::undo_last(worktree, 30s);
    ASSERT_TRUE(undone) << undone.error().message;
    ASSERT_EQ(head(), before);
    const auto watch_pull = [&] {
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        ASSERT_TRUE(target) << target.error().message;
        const auto pulled = kiv::pull_target(*target, kiv::unattended_pull_options(0s));
        ASSERT_TRUE(pulled) << pulled.error().message;
    };
    watch_pull();
    EXPECT_EQ(head(), before);
    EXPECT_EQ(read_file(worktree / "seed.txt"), was);
    push_change("again from the desk\n");
    watch_pull();
    EXPECT_EQ(head(), origin_tip());
    EXPECT_EQ(read_file(worktree / "seed.txt"), "again from the desk\n");
}

// A pull that left kiv's own conflict markers in a file is taken back
// whole: the markers are kiv's, not a change of the person's, and the
// person's version comes back from where the pull kept it.
TEST_F(Undo, APullThatLeftMarkersIsTakenBackWithThePersonsVersion) {
    push_change("from the desk\n");
    write_file(worktree / "seed.txt", "mine\n");
    const std::string before = head();
    pull();
    ASSERT_NE(read_file(worktree / "seed.txt").find("<<<<<<<"), std::string::npos) << read_file(worktree / "seed.txt");
    const auto undone = kiv::undo_last(worktree, 30s);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(head(), before);
    EXPECT_EQ(read_file(worktree / "seed.txt"), "mine\n");
}

}  // namespace

namespace {

// origin refuses kiv's commits (a hook that checks each one): one undo
// takes every one of them back into the files, so the person can fix
// them; a commit of the person's among them leaves the undo to the last
// action alone.
TEST_F(Undo, CommitsOriginRefusedAreTakenBackTogether) {
    for (const bool persons_own : {false, true}) {
        SCOPED_TRACE(persons_own ? "a commit of the person's among them" : "kiv's commits alone");
        const TempDir fresh;
        fresh_repositories(fresh);
        commit_file(worktree, "notes.md", "notes\n", "notes");
        git_ok(worktree, {"push", "-q", "origin", branch});
        const std::string tip = head();
        if (persons_own) commit_file(worktree, "mine.md", "mine\n", "mine");
        write_file(worktree / "seed.txt", "first save\n");
        ASSERT_NO_FATAL_FAILURE(commit_settled());
        write_file(worktree / "notes.md", "a second save\n");
        ASSERT_NO_FATAL_FAILURE(commit_settled());
        write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\necho 'every commit needs a ticket' >&2\nexit 1\n");
        fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
        const auto round = kiv::push_round({worktree, 30s}, [] { return false; });
        ASSERT_TRUE(round.error);
        const std::string newest = head();

        const auto undone = kiv::undo_last(worktree, 30s);
        ASSERT_TRUE(undone) << undone.error().message;
        EXPECT_EQ(read_file(worktree / "seed.txt"), "first save\n");
        EXPECT_EQ(read_file(worktree / "notes.md"), "a second save\n");
        if (persons_own) {
            EXPECT_EQ(undone->refused_commits, 0u);
            EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), git_stdout(worktree, {"rev-parse", newest + "~"}));
            continue;
        }
        EXPECT_EQ(undone->refused_commits, 2u);
        EXPECT_EQ(head(), tip);
        EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M notes.md\n M seed.txt");
        const auto said = kiv::describe_undo(*undone);
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.front().find("2 commits that origin refused"), std::string::npos) << said.front();
    }
}

}  // namespace

namespace {

// origin refuses a file in kiv's commits: the commits become one on
// origin's tip with everything but that file, which stays in the worktree
// as it is, uncommitted, and out of kiv's next commits.
TEST_F(Undo, KivsRefusedCommitsBecomeOneWithoutTheFileRefused) {
    struct Case {
        const char* name;
        // The files of kiv's two commits, the refused one last.
        std::vector<std::pair<std::string, std::string>> saves;
        const char* status_after;
    };
    const Case cases[] = {
        {"beside other files", {{"seed.txt", "first save\n"}, {"notes.md", "notes\n"}, {"video.mov", "a film\n"}},
         "?? video.mov"},
        {"a tracked file alone", {{"seed.txt", "refused\n"}}, "M seed.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh;
        fresh_repositories(fresh);
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, true}, 30s));
        const std::string tip = head();
        const auto commit_new_files_too = [&] {
            kiv::CommitRequest r{worktree, "laptop"};
            r.settle = 0s;
            const auto made = kiv::commit_settled(r);
            ASSERT_TRUE(made && made->commit) << (made ? "nothing committed" : made.error().message);
        };
        // Two commits of kiv's: all but the last file, then the last.
        for (std::size_t i = 0; i + 1 < c.saves.size(); ++i) write_file(worktree / c.saves[i].first, c.saves[i].second);
        if (c.saves.size() > 1) {
            ASSERT_NO_FATAL_FAILURE(commit_new_files_too());
        }
        write_file(worktree / c.saves.back().first, c.saves.back().second);
        ASSERT_NO_FATAL_FAILURE(commit_new_files_too());
        const std::string refused = c.saves.back().first;

        const auto left = kiv::leave_out_and_commit_again(worktree, worktree / refused, "laptop", 30s);
        ASSERT_TRUE(left) << left.error().message;
        EXPECT_EQ(left->path, refused);
        EXPECT_EQ(left->replaced, c.saves.size() > 1 ? 2u : 1u);
        for (const auto& [file, text] : c.saves) EXPECT_EQ(read_file(worktree / file), text) << file;
        EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), c.status_after);
        if (c.saves.size() == 1) {
            EXPECT_FALSE(left->commit);
            EXPECT_EQ(head(), tip);
        } else {
            ASSERT_TRUE(left->commit);
            EXPECT_EQ(head(), *left->commit);
            EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD~"}), tip);
            EXPECT_EQ(git_stdout(worktree, {"diff", "--name-only", tip, "HEAD"}), "notes.md\nseed.txt");
            EXPECT_TRUE(kiv::is_kivs_commit(git_stdout(worktree, {"show", "-s", "--format=%B", "HEAD"})));
        }
        // The next commit of kiv's leaves the file out.
        const auto look = kiv::look_at_share(worktree, 30s);
        ASSERT_TRUE(look) << look.error().message;
        EXPECT_TRUE(kiv::files_to_commit(*look).empty());
        // Let in again, it goes in as any other file.
        const auto in = kiv::let_in_again(worktree, worktree / refused, 30s);
        ASSERT_TRUE(in) << in.error().message;
        const auto again = kiv::look_at_share(worktree, 30s);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(kiv::files_to_commit(*again), std::vector<std::string>{refused});
    }
}

}  // namespace
