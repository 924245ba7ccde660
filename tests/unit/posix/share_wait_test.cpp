// What keeps a shared branch's commits waiting, with real git: staged
// changes named with the one thing to do, a commit of kiv's that cannot go
// holding back every later save, and the pace of the watch's reminders.
#include <gtest/gtest.h>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/share_wait.hpp>
#include <kiv/sync/worktree_key.hpp>

#include <functional>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

// The share tests build real repositories, bring a worktree into a state where a commit should or
// should not wait, and then call commit_settled. A wait shows up in two ways: staged changes make
// the call fail, while a held-back kiv commit gives a success with no commit and own_waits filled
// in. Each check pairs that answer with the branch tip or the file on disk, so a wait that still
// moved something would be caught. The reminder test needs no git and passes made-up times to
// remind_now.
class ShareWaits : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // setup would go on without its repositories.
        if (IsSkipped()) return;
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
    }
    kiv::CommitRequest request() {
        kiv::CommitRequest r{worktree, "laptop"};
        // The tests commit right after writing a file, so the request asks for no settling time.
        r.settle = 0s;
        return r;
    }
    std::string head() { return git_stdout(worktree, {"rev-parse", "HEAD"}); }
};

TEST_F(ShareWaits, StagedChangesAreNamedWithTheOneThingToDo) {
    commit_file(worktree, "notes.md", "notes\n", "notes");
    git_ok(worktree, {"push", "-q", "origin", branch});
    write_file(worktree / "notes.md", "staged\n");
    git_ok(worktree, {"add", "notes.md"});
    // This second, unstaged edit gives the call something else to commit. The unchanged tip below
    // then shows that one staged file holds back the whole commit.
    write_file(worktree / "seed.txt", "a save of the person's\n");
    const std::string before = head();

    const auto done = kiv::commit_settled(request());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, kiv::ShareFailure::Staged);
    EXPECT_NE(done.error().message.find("staged changes ('git add') to 'notes.md' and not committed"), std::string::npos) << done.error().message;
    EXPECT_EQ(head(), before);

    auto look = kiv::look_at_share(worktree, 30s);
    ASSERT_TRUE(look);
    const auto wait = kiv::staged_wait(*look);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->files, (std::vector<std::string>{"notes.md"}));
    // The failed commit and the later look must tell the person the same thing, word for word.
    EXPECT_EQ(wait->text, done.error().message);
    EXPECT_NE(wait->hint.find("'git restore --staged notes.md'"), std::string::npos) << wait->hint;
    // Nothing staged, nothing waits.
    git_ok(worktree, {"restore", "--staged", "notes.md"});
    // The index has changed, so a new look is needed. Both edits are still in the files, which
    // shows that the wait depends on the index alone.
    look = kiv::look_at_share(worktree, 30s);
    ASSERT_TRUE(look);
    EXPECT_FALSE(kiv::staged_wait(*look));
}

// Once a commit of kiv's cannot go, a second one would only be one more to
// take back when the way opens: the later save waits in its file. A commit
// that the next push takes, or one of the person's, stops nothing.
TEST_F(ShareWaits, AKivCommitThatCannotGoHoldsBackEveryLaterSave) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // after kiv's commit
        bool waits;
        const char* words;
        bool passing = false;
    };
    // The lambdas capture by reference and run after the loop has set worktree, seeder and branch,
    // so each one acts on its own row's repositories.
    const Case cases[] = {
        {"pushes stopped: origin refused",
         [&] { ASSERT_TRUE(kiv::stop_pushing(worktree, "a hook said no")); }, true, "origin refused it"},
        {"the pull waits for the person",
         [&] {
             ASSERT_TRUE(kiv::update_worktree_record(kiv::worktree_key(worktree), [](kiv::WorktreeRecord& r) {
                 r.state = kiv::WorktreeState::Waiting;
             }));
         },
         true, "the pull of origin's changes waits for you"},
        {"apart from origin as fetched",
         [&] {
             // The seeder first takes in the two commits the worktree pushed; otherwise its own
             // push would be refused as not a fast-forward. After the fetch, the branch is one
             // commit ahead of origin and one behind.
             git_ok(seeder, {"pull", "-q", "--ff-only"});
             push_change("from the desk\n");
             git_ok(worktree, {"fetch", "-q", "origin"});
         },
         true, "origin has changes this machine has not taken in yet", true},
        {"ahead only: the next push takes it", [] {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        remote = dir.path() / "remote.git";
        seeder = dir.path() / "seeder";
        worktree = dir.path() / "worktree";
        branch = seed_remote(remote, seeder, worktree);
        // SetUp wrote the setting for the fixture's first worktree only, so each row's new one
        // needs its own.
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
        commit_file(worktree, "later.md", "later\n", "later");
        commit_file(worktree, "mine.md", "mine\n", "mine");
        // With both files on origin, the commit made next by kiv is the only one the branch has
        // ahead.
        git_ok(worktree, {"push", "-q", "origin", branch});

        write_file(worktree / "mine.md", "first save, edited\n");
        const auto first = kiv::commit_settled(request());
        // A success may carry no commit, so both are checked before first->commit is read below.
        ASSERT_TRUE(first && first->commit) << (first ? "" : first.error().message);
        c.arrange();

        write_file(worktree / "later.md", "a later save\n");
        const auto later = kiv::commit_settled(request());
        ASSERT_TRUE(later) << later.error().message;
        if (c.waits) {
            EXPECT_FALSE(later->commit);
            EXPECT_EQ(head(), *first->commit);
            ASSERT_TRUE(later->own_waits);
            // Here files holds the hash of the waiting commit, whereas a staged wait lists paths.
            EXPECT_EQ(later->own_waits->files, (std::vector<std::string>{*first->commit}));
            EXPECT_NE(later->own_waits->text.find(c.words), std::string::npos) << later->own_waits->text;
            EXPECT_NE(later->own_waits->text.find("nothing goes out"), std::string::npos);
            EXPECT_EQ(later->own_waits->passing, c.passing);
            EXPECT_EQ(read_file(worktree / "later.md"), "a later save\n");
        } else {
            EXPECT_TRUE(later->commit);
            EXPECT_FALSE(later->own_waits);
        }
    }
}

// The branches part as in the "apart from origin" row, one commit each way, but the local one was
// made with plain git. The seeder needs no pull first, because that commit was never pushed.
TEST_F(ShareWaits, APersonsOwnUnpushedCommitHoldsBackNoSave) {
    commit_file(worktree, "mine.md", "mine\n", "a commit of the person's");
    push_change("from the desk\n");
    git_ok(worktree, {"fetch", "-q", "origin"});
    write_file(worktree / "mine.md", "a save\n");
    const auto done = kiv::commit_settled(request());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->commit);
    EXPECT_FALSE(done->own_waits);
}

TEST(ShareReminders, EachLastingWaitIsSaidAgainAtItsPace) {
    using kiv::Reminder;
    using Clock = std::chrono::system_clock;
    struct Case {
        const char* name;
        Reminder kind;
        // Left empty for the staged row, whose moments the loop works out instead.
        std::vector<std::chrono::seconds> said;  // the moments it is said, from the start, within 8 h
    };
    const Case cases[] = {
        {"staged: every few minutes", Reminder::Staged, {}},
        {"open in an editor: once, after half an hour, then every few hours",
         Reminder::OpenInEditor,
         {0s, 30min, 3h + 30min, 6h + 30min}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv::Reminded memory;
        const Clock::time_point start{};
        std::vector<std::chrono::seconds> said;
        // Both ends count, so this makes 481 calls, from minute 0 to minute 480.
        for (std::chrono::seconds t{0}; t <= 8h; t += 1min)
            if (kiv::remind_now(memory, c.kind, "the wait", start + t)) said.push_back(t);
        if (c.kind == Reminder::Staged) {
            // One reminder every 5 minutes gives 480 / 5 = 96, plus the one at the start: 97.
            ASSERT_EQ(said.size(), 8u * 12u + 1u);
            for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i], std::chrono::seconds(5min) * i);
        } else {
            // In minutes these are 0, 30, 210 and 390; another three hours would be 570, past the
            // end at 480.
            EXPECT_EQ(said, c.said);
        }
    }
    // Another wait is said at once, and starts its own pace.
    kiv::Reminded memory;
    const Clock::time_point start{};
    EXPECT_TRUE(kiv::remind_now(memory, Reminder::OpenInEditor, "a.md", start));
    EXPECT_FALSE(kiv::remind_now(memory, Reminder::OpenInEditor, "a.md", start + 1min));
    // Two minutes in, "a.md" would still be silent, so only the changed text can bring this
    // reminder.
    EXPECT_TRUE(kiv::remind_now(memory, Reminder::OpenInEditor, "b.md", start + 2min));
    EXPECT_FALSE(kiv::remind_now(memory, Reminder::OpenInEditor, "b.md", start + 3min));
}

}  // namespace
