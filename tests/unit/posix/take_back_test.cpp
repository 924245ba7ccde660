// Two machines that share one branch change the same lines within a
// second: the machine whose push lost takes its own commit of the saves
// back into the file, the collision shown there between the machines, and
// a save without markers settles it on both. Real git: two clones of one
// bare origin, each with its own identity.
#include <gtest/gtest.h>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/collisions.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/resolve.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree.hpp>

#include <atomic>
#include <cctype>
#include <string_view>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

class TakeBack : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        machines();
    }

    // The seeder is the laptop and the worktree the desk, each with a
    // name of its own, a list on origin that both hold, and sharing on.
    void machines() {
        under_way = false;
        laptop = seeder;
        desk = worktree;
        git_ok(laptop, {"config", "user.name", "Lee on the laptop"});
        git_ok(desk, {"config", "user.name", "Lee at the desk"});
        commit_file(laptop, "todo.md", "buy milk\n", "a list");
        git_ok(laptop, {"push", "-q", "origin", branch});
        for (const auto& machine : {laptop, desk})
            ASSERT_TRUE(kiv::write_share_setting(machine, branch, {true, false}, 30s));
        ASSERT_TRUE(kiv::pull({desk, branch, kiv::unattended_pull_options(0s)}));
    }

    // What the watch does with the saves of one machine: commit them.
    std::optional<std::string> commit(const fs::path& top, const std::string& machine) {
        kiv::CommitRequest r{top, machine};
        r.settle = 0s;
        const auto made = kiv::commit_settled(r);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return made ? made->commit : std::nullopt;
    }
    std::expected<kiv::PushReport, kiv::ShareError> push(const fs::path& top) {
        return kiv::push_shared(kiv::PushRequest{top});
    }
    static std::string tip(const fs::path& top, const std::string& rev = "HEAD") {
        return git_stdout(top, {"rev-parse", rev});
    }

    // Each git command of the pull, with a look first for any operation of
    // git's under way in the worktree.
    kiv::GitRunner watched(const fs::path& top) {
        return [this, top](std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                           std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) {
            for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"})
                if (fs::exists(top / ".git" / name)) under_way = true;
            return kiv::run_git_output(args, input, limit, env);
        };
    }

    fs::path laptop, desk;
    std::atomic<bool> under_way{false};
};

// The whole collision, as the watch meets it and as 'kiv pull' does: one
// conflict, on the desk, whose push lost; the desk's lines kept in the file
// and in a named entry; a save without markers (by hand, or by 'kiv
// resolve') goes out as the resolution and reaches the laptop as a plain
// fast-forward.
TEST_F(TakeBack, TheLoserTakesItsCommitBackAndASaveSettlesItOnBothMachines) {
    struct Row {
        const char* name;
        bool watch;
        std::optional<kiv::ResolveSide> side;  // none: the person edits the file
        const char* settled;
        // Saved as one side exactly: the other side's version, kept in an entry.
        const char* kept;
        // An editor's old buffer was saved over the markers before the choice.
        bool over_markers = false;
    };
    const Row rows[] = {
        {"the watch's pull, edited by hand", true, std::nullopt, "buy oat milk\nbuy milk and bread\n", nullptr},
        {"kiv pull, edited by hand", false, std::nullopt, "buy oat milk\nbuy milk and bread\n", nullptr},
        {"resolved with both", true, kiv::ResolveSide::Both, "buy oat milk\nbuy milk and bread\n", nullptr},
        {"resolved with mine", true, kiv::ResolveSide::Mine, "buy milk and bread\n", "buy oat milk"},
        {"resolved with theirs", true, kiv::ResolveSide::Theirs, "buy oat milk\n", "buy milk and bread"},
        {"saved over the markers, then resolved with both", true, kiv::ResolveSide::Both,
         "buy oat milk\nbuy milk and bread\n", nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool watch = row.watch;
        const TempDir fresh;
        remote = fresh.path() / "remote.git";
        seeder = fresh.path() / "laptop";
        worktree = fresh.path() / "desk";
        branch = seed_remote(remote, seeder, worktree);
        ASSERT_NO_FATAL_FAILURE(machines());

        write_file(laptop / "todo.md", "buy oat milk\n");
        write_file(desk / "todo.md", "buy milk and bread\n");
        ASSERT_TRUE(commit(laptop, "laptop"));
        ASSERT_TRUE(push(laptop));
        const auto own = commit(desk, "desk");
        ASSERT_TRUE(own);
        ASSERT_FALSE(push(desk)) << "origin moved: the desk's push cannot be a fast-forward";

        auto options = watch ? kiv::unattended_pull_options(0s) : kiv::person_pull_options();
        options.settle = 0s;
        options.runner = watched(desk);
        const auto pulled = kiv::pull({desk, branch, options});
        ASSERT_TRUE(pulled) << pulled.error().message;
        EXPECT_FALSE(under_way.load());
        for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD"}) EXPECT_FALSE(fs::exists(desk / ".git" / name));
        EXPECT_EQ(pulled->taken_back, 1u);
        EXPECT_EQ(tip(desk), tip(desk, "origin/" + branch)) << "kiv's commit is taken back, not kept";
        EXPECT_EQ(pulled->conflicted, std::vector<std::string>{"todo.md"});
        ASSERT_EQ(pulled->machine_conflicts.size(), 1u);
        EXPECT_EQ(pulled->machine_conflicts[0].this_machine, "desk");
        EXPECT_EQ(pulled->machine_conflicts[0].other_machine, "laptop");

        const std::string marked = read_file(desk / "todo.md");
        // The times as HH:MM, each digit in its place; no std::regex, which
        // GCC 12 warns about falsely when the sanitizers build it.
        const auto is_time = [](std::string_view t) {
            return t.size() == 5 && t[0] >= '0' && t[0] <= '2' && std::isdigit(static_cast<unsigned char>(t[1])) &&
                   t[2] == ':' && t[3] >= '0' && t[3] <= '5' && std::isdigit(static_cast<unsigned char>(t[4]));
        };
        const std::string_view first = "<<<<<<< desk (this machine), ";
        const std::string_view middle = "\nbuy milk and bread\n=======\nbuy oat milk\n>>>>>>> laptop, ";
        const std::string_view text = marked;
        EXPECT_TRUE(text.size() == first.size() + 5 + middle.size() + 5 + 1 && text.starts_with(first) &&
                    is_time(text.substr(first.size(), 5)) && text.substr(first.size() + 5, middle.size()) == middle &&
                    is_time(text.substr(first.size() + 5 + middle.size(), 5)) && text.ends_with("\n"))
            << marked;
        // The desk's version, as it was, in an entry named for it.
        const std::string entries = git_stdout(desk, {"stash", "list", "--format=%H %s"});
        const std::size_t at = entries.find("desk's todo.md");
        ASSERT_NE(at, std::string::npos) << entries;
        EXPECT_EQ(git_stdout(desk, {"show", entries.substr(0, 40) + ":todo.md"}), "buy milk and bread");

        const auto waiting = kiv::waiting_collisions(desk);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0], pulled->machine_conflicts[0]);
        EXPECT_TRUE(kiv::take_settled_collisions(desk, 30s).empty());
        // While the markers stand, nothing of them is committed.
        EXPECT_FALSE(commit(desk, "desk"));
        if (row.over_markers) write_file(desk / "todo.md", "buy milk and bread\n");
        if (row.side) {
            const auto chosen = kiv::resolve_file(desk, desk / "todo.md", *row.side, 30s);
            ASSERT_TRUE(chosen) << chosen.error().message;
            EXPECT_EQ(chosen->path, "todo.md");
            EXPECT_EQ(chosen->settled, 1u);
        } else {
            write_file(desk / "todo.md", row.settled);
        }
        EXPECT_EQ(read_file(desk / "todo.md"), row.settled);
        // Origin's lines alone are what both machines hold already: there
        // is nothing to send.
        const bool sends = std::string(row.settled) != "buy oat milk\n";
        const auto resolved = commit(desk, "desk");
        ASSERT_EQ(resolved.has_value(), sends);
        const auto pushed = push(desk);
        ASSERT_TRUE(pushed) << pushed.error().message;
        EXPECT_EQ(pushed->pushed.has_value(), sends);
        // Settled, once; a file saved as one side keeps the other in an entry.
        EXPECT_TRUE(kiv::waiting_collisions(desk).empty());
        const auto settled = kiv::take_settled_collisions(desk, 30s);
        ASSERT_EQ(settled.size(), 1u);
        EXPECT_EQ(settled[0].collision.path, "todo.md");
        if (row.kept) {
            ASSERT_TRUE(settled[0].other_side_in);
            EXPECT_EQ(git_stdout(desk, {"show", *settled[0].other_side_in + ":todo.md"}), row.kept);
        } else {
            EXPECT_FALSE(settled[0].other_side_in);
        }
        EXPECT_TRUE(kiv::take_settled_collisions(desk, 30s).empty());

        auto theirs = kiv::unattended_pull_options(0s);
        theirs.runner = watched(laptop);
        const auto arrived = kiv::pull({laptop, branch, theirs});
        ASSERT_TRUE(arrived) << arrived.error().message;
        EXPECT_EQ(arrived->fast_forwarded, sends);
        EXPECT_TRUE(arrived->conflicted.empty());
        EXPECT_EQ(arrived->taken_back, 0u);
        EXPECT_FALSE(under_way.load());
        EXPECT_EQ(read_file(laptop / "todo.md"), row.settled);
        EXPECT_EQ(tip(laptop), tip(desk));
        EXPECT_EQ(tip(laptop), git_stdout(remote, {"rev-parse", branch}));
        EXPECT_EQ(git_output(laptop, {"grep", "-q", "<<<<<<<", "HEAD", "--"}).status, 1) << "a marker was committed";
        // Nothing is left to commit on either machine.
        EXPECT_FALSE(commit(desk, "desk"));
        EXPECT_FALSE(commit(laptop, "laptop"));
    }
}

// The person saves again after kiv committed their saves, before the pull
// that takes that commit back: the newer save stays in the file (and in
// the markers where it collides), and the take-back goes ahead. Refused, it
// would be refused at every look, since kiv commits nothing more while its
// commit waits to go.
TEST_F(TakeBack, ASaveAfterKivsCommitIsKeptAndTheCommitIsStillTakenBack) {
    const struct {
        const char* name;
        const char* file;  // saved again after kiv's commit
        const char* saved;
    } rows[] = {
        {"a file only this machine changed", "notes.md", "call the bank\nand the school\n"},
        {"the file that collides", "todo.md", "buy milk and bread\nand eggs\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir fresh;
        remote = fresh.path() / "remote.git";
        seeder = fresh.path() / "laptop";
        worktree = fresh.path() / "desk";
        branch = seed_remote(remote, seeder, worktree);
        ASSERT_NO_FATAL_FAILURE(machines());

        commit_file(laptop, "notes.md", "call the bank\n", "notes");
        git_ok(laptop, {"push", "-q", "origin", branch});
        ASSERT_TRUE(kiv::pull({desk, branch, kiv::unattended_pull_options(0s)}));
        write_file(laptop / "todo.md", "buy oat milk\n");
        ASSERT_TRUE(commit(laptop, "laptop"));
        ASSERT_TRUE(push(laptop));
        write_file(desk / "todo.md", "buy milk and bread\n");
        write_file(desk / "notes.md", "call the bank\nsoon\n");
        ASSERT_TRUE(commit(desk, "desk"));
        ASSERT_FALSE(push(desk));
        // Saved again a moment later, before the pull.
        write_file(desk / row.file, row.saved);

        auto options = kiv::unattended_pull_options(0s);
        options.settle = 0s;
        const auto pulled = kiv::pull({desk, branch, options});
        ASSERT_TRUE(pulled) << pulled.error().message;
        EXPECT_EQ(pulled->taken_back, 1u);
        EXPECT_EQ(tip(desk), tip(desk, "origin/" + branch));
        const std::string todo = read_file(desk / "todo.md");
        EXPECT_NE(todo.find("<<<<<<< desk (this machine)"), std::string::npos) << todo;
        EXPECT_NE(todo.find("buy oat milk\n"), std::string::npos) << todo;
        EXPECT_NE(todo.find("buy milk and bread\n"), std::string::npos) << todo;
        if (std::string_view(row.file) == "todo.md") EXPECT_NE(todo.find("and eggs\n"), std::string::npos) << todo;
        else EXPECT_EQ(read_file(desk / "notes.md"), row.saved);
    }
}

// A commit the person made by hand keeps its own way: the watch waits,
// and takes nothing back.
TEST_F(TakeBack, APersonsOwnCommitIsNeverTakenBack) {
    write_file(laptop / "todo.md", "buy oat milk\n");
    ASSERT_TRUE(commit(laptop, "laptop"));
    ASSERT_TRUE(push(laptop));
    commit_file(desk, "todo.md", "buy milk and bread\n", "my own list");
    const std::string before = tip(desk);
    const auto pulled = kiv::pull({desk, branch, kiv::unattended_pull_options(0s)});
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, kiv::PullError::Kind::CommitsConflict);
    EXPECT_EQ(tip(desk), before);
    EXPECT_EQ(read_file(desk / "todo.md"), "buy milk and bread\n");
}

// Each collision of the markers becomes the side chosen; the rest stays.
TEST(ChooseSide, EachCollisionTakesTheSideChosen) {
    const std::string text = "top\n<<<<<<< desk (this machine), 20:20\nmine\n||||||| before\nold\n=======\n"
                             "theirs\n>>>>>>> laptop, 20:19\nmiddle\n<<<<<<< desk (this machine), 20:20\nm2\n"
                             "=======\nt2\n>>>>>>> laptop, 20:19\nend\n";
    const struct {
        kiv::ResolveSide side;
        const char* want;
    } rows[] = {
        {kiv::ResolveSide::Mine, "top\nmine\nmiddle\nm2\nend\n"},
        {kiv::ResolveSide::Theirs, "top\ntheirs\nmiddle\nt2\nend\n"},
        {kiv::ResolveSide::Both, "top\ntheirs\nmine\nmiddle\nt2\nm2\nend\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.want);
        const auto chosen = kiv::choose_side(text, row.side);
        EXPECT_EQ(chosen.text, row.want);
        EXPECT_EQ(chosen.collisions, 2u);
    }
    // No whole collision: nothing is chosen, and nothing is lost.
    const auto open = kiv::choose_side("a\n<<<<<<< x\nb\n", kiv::ResolveSide::Mine);
    EXPECT_EQ(open.collisions, 0u);
    EXPECT_EQ(open.text, "a\n<<<<<<< x\nb\n");
}

}  // namespace
