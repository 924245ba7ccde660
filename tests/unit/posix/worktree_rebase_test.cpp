// kiv pull's rebase in the worktree, with real git while the person works:
// it starts only for commits that really conflict, never because the branch
// moved; it stays known as kiv's whatever the person commits meanwhile; it
// moves only the files it must write; and a commit or reset the person makes
// while it stands is neither lost nor undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_support.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/worktree.hpp>
#include "unit/printers.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::PullError;
using kiv::PullOptions;
using kiv::PullSummary;
using namespace kiv::test;

[[maybe_unused]] bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A person at work beside the pulls: `act` runs again and again on a thread
// of its own, each time after `pause`, until the loop is stopped.
class PersonLoop {
public:
    PersonLoop(std::chrono::milliseconds pause, std::function<void(int)> act)
        : thread_([this, pause, act = std::move(act)] {
              for (int n = 1; !stop_; ++n) {
                  act(n);
                  ++rounds_;
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    ~PersonLoop() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int rounds() const { return rounds_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

class WorktreeRebase : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        write_file(seeder / "todo.md", "1. buy milk\n2. call Ann\n3. water plants\n");
        write_file(seeder / "other.md", "other\n");
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    void desk_pushes(const fs::path& file, std::string_view text, std::string_view message = "from the desk") {
        write_file(seeder / file, text);
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", std::string(message)});
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    /// kiv pull as the command runs it; `rebases` counts the rebases it
    /// started in the worktree, and `before_rebase` plays the person just
    /// before the first one starts.
    std::expected<PullSummary, PullError> pull(std::atomic<int>* rebases = nullptr,
                                               std::function<void()> before_rebase = nullptr) {
        PullOptions options = kiv::person_pull_options();
        options.fetch_progress = false;
        options.runner = [rebases, before_rebase = std::move(before_rebase)](
                             std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                             std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) mutable {
            if (std::find(args.begin(), args.end(), "rebase") != args.end() &&
                std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--"); })) {
                if (rebases) ++*rebases;
                if (before_rebase) std::exchange(before_rebase, nullptr)();
            }
            return kiv::run_git_output(args, input, limit, env);
        };
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        if (!target) return std::unexpected(target.error());
        return kiv::pull_target(*target, std::move(options));
    }

    std::string words(const PullError& e) const {
        const auto m = kiv::describe_failure(e, {worktree, branch, {}});
        std::string text = m.headline;
        for (const auto& d : m.details) text += "\n" + d;
        for (const auto& h : m.hints) text += "\n" + h;
        return text;
    }

    bool rebase_under_way() const { return fs::exists(worktree / ".git" / "rebase-merge"); }

    /// Every subject the branch holds.
    std::set<std::string> subjects() const {
        const auto all = lines_of(git_stdout(worktree, {"log", "--format=%s", branch}));
        return {all.begin(), all.end()};
    }
};

// The person commits every 30 ms, never a file origin changes, while kiv
// pulls origin's commits again and again: the branch moves under every
// pull, and that alone never starts a rebase in the worktree; every commit
// of the person's ends on the branch, and every one of origin's.
TEST_F(WorktreeRebase, ABranchThatKeepsMovingNeverStartsARebase) {
    std::atomic<int> made{0};
    PersonLoop person(30ms, [&](int n) {
        write_file(worktree / "person.md", "save " + std::to_string(n) + "\n");
        // git refuses while kiv holds the index: the person tries again.
        for (int tries = 0; tries < 100; ++tries) {
            if (git_output(worktree, {"add", "person.md"}).status != 0) continue;
            if (git_output(worktree, {"commit", "-q", "-m", "person " + std::to_string(n)}).status == 0) {
                ++made;
                return;
            }
        }
    });
    std::atomic<int> rebases{0};
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        desk_pushes("other.md", "other " + std::to_string(round) + "\n", "desk " + std::to_string(round));
        const int before = person.rounds();
        // Each round pulls while the person commits at least once.
        ASSERT_TRUE(eventually([&] { return person.rounds() > before; }, 20s));
        const auto pulled = pull(&rebases);
        if (!pulled) {
            // A branch that moved under every look, or the person's git
            // holding the index just then, leaves the pull to the next one,
            // having changed nothing; no other failure is right here.
            const auto kind = pulled.error().kind;
            EXPECT_TRUE(kind == PullError::Kind::BranchMoved || kind == PullError::Kind::GitFailed)
                << words(pulled.error());
        }
        ASSERT_FALSE(rebase_under_way());
        ASSERT_EQ(rebases, 0);
    }
    person.stop();
    // With the person done, a pull goes through (one refused as the branch
    // moved just as the person stopped is tried again).
    auto last = pull(&rebases);
    for (int again = 0; again < 5 && !last && last.error().kind == PullError::Kind::BranchMoved; ++again)
        last = pull(&rebases);
    ASSERT_FALSE(rebase_under_way());
    ASSERT_TRUE(last.has_value()) << words(last.error());
    EXPECT_EQ(rebases, 0);
    const auto have = subjects();
    int kept = 0;
    for (int n = 1; n <= made; ++n) kept += have.count("person " + std::to_string(n)) ? 1 : 0;
    EXPECT_EQ(kept, made.load());
    for (int round = 0; round < rounds; ++round) EXPECT_TRUE(have.count("desk " + std::to_string(round))) << round;
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(worktree / ".git" / "kiv-rebase"));
}

// The commits conflict, and the person commits once more just before git
// starts kiv's rebase, and again on it once it stopped: the next pull still
// knows the rebase for kiv's own and takes it up, both commits on the
// branch.
TEST_F(WorktreeRebase, ItsOwnRebaseStaysKivsWhateverThePersonCommits) {
    write_file(worktree / "todo.md", "1. buy milk\n2. call Ann about the party\n3. water plants\n");
    git_ok(worktree, {"commit", "-qam", "laptop"});
    desk_pushes("todo.md", "1. buy milk\n2. call Ann at 6pm\n3. water plants\n");
    const auto first = pull(nullptr, [&] { commit_file(worktree, "just-before.md", "x\n", "just before"); });
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error().kind, PullError::Kind::Conflict) << words(first.error());
    ASSERT_TRUE(rebase_under_way());
    git_ok(worktree, {"add", "-A"});
    git_ok(worktree, {"commit", "-qm", "on the stopped rebase"});
    const auto again = pull();
    ASSERT_TRUE(again.has_value()) << words(again.error());
    const std::string kept = git_stdout(worktree, {"log", "--format=%s", branch});
    EXPECT_TRUE(contains(kept, "just before")) << kept;
    EXPECT_TRUE(contains(kept, "on the stopped rebase")) << kept;
}

// The person follows the hint and aborts kiv's stopped rebase after
// committing on it: git leaves that commit on no branch, and the next pull
// keeps it under a ref and names it.
TEST_F(WorktreeRebase, ACommitOnItsRebaseSurvivesThePersonsAbort) {
    write_file(worktree / "todo.md", "1. buy milk\n2. call Ann about the party\n3. water plants\n");
    git_ok(worktree, {"commit", "-qam", "laptop"});
    desk_pushes("todo.md", "1. buy milk\n2. call Ann at 6pm\n3. water plants\n");
    const auto first = pull();
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error().kind, PullError::Kind::Conflict) << words(first.error());
    ASSERT_TRUE(contains(words(first.error()), "git rebase --abort"));
    git_ok(worktree, {"add", "-A"});
    git_ok(worktree, {"commit", "-qm", "made on the stopped rebase"});
    const std::string made = git_stdout(worktree, {"rev-parse", "HEAD"});
    git_ok(worktree, {"rebase", "--abort"});
    const auto again = pull();
    const kiv::PullReport& done = again ? again->report : again.error().done;
    ASSERT_TRUE(done.kept_commits.has_value());
    EXPECT_EQ(git_output(worktree, {"merge-base", "--is-ancestor", made, *done.kept_commits}).status, 0);
    if (!again) {
        EXPECT_TRUE(contains(words(again.error()), *done.kept_commits)) << words(again.error());
    }
}

// An editor appends a numbered line to a tracked file nothing upstream
// changes, every 20 ms, while kiv pull rebases conflicting commits in the
// worktree, round after round: no save is lost, none is even set aside,
// whether the person finishes each rebase (git's own 'git rebase
// --continue' goes on over the file) or the next pull takes it up.
struct SavingCase {
    const char* name;
    bool person_finishes;
};

class SavesThroughTheRebase : public WorktreeRebase, public ::testing::WithParamInterface<SavingCase> {};

TEST_P(SavesThroughTheRebase, AFileBeingSavedStaysInPlace) {
    const SavingCase& c = GetParam();
    desk_pushes("journal.md", "journal\n");
    git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    std::atomic<int> saved{0};
    std::optional<PersonLoop> editor;
    const auto start_editor = [&] {
        editor.emplace(20ms, [&](int n) {
            std::ofstream(worktree / "journal.md", std::ios::app) << "save " << n << "\n";
            saved = n;
        });
    };
    // Where the next pull takes the rebase up, the file is first saved while
    // the rebase stands, so that the abort is what must leave it be.
    if (c.person_finishes) start_editor();
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string r = std::to_string(round);
        if (c.person_finishes || round == 0) {
            write_file(worktree / "todo.md", "1. buy milk\n2. laptop " + r + "\n3. water plants\n");
            git_ok(worktree, {"add", "todo.md"});
            git_ok(worktree, {"commit", "-qm", "laptop " + r});
        }
        desk_pushes("todo.md", "1. buy milk\n2. desk " + r + "\n3. water plants\n");
        const int before = saved;
        const auto pulled = pull();
        ASSERT_FALSE(pulled.has_value());
        ASSERT_EQ(pulled.error().kind, PullError::Kind::Conflict) << words(pulled.error());
        EXPECT_FALSE(pulled.error().done.stashed) << words(pulled.error());
        if (c.person_finishes) {
            write_file(worktree / "todo.md", "1. buy milk\n2. laptop and desk " + r + "\n3. water plants\n");
            git_ok(worktree, {"add", "todo.md"});
            git_ok(worktree, {"-c", "core.editor=true", "rebase", "--continue"});
            // The laptop shares its resolution, so each round conflicts anew.
            git_ok(worktree, {"push", "-q", "origin", branch});
            git_ok(seeder, {"pull", "-q", "--ff-only", "origin", branch});
        }
        if (!editor) start_editor();
        // Each round spans saves.
        ASSERT_TRUE(eventually([&] { return saved > before; }, 20s));
    }
    editor->stop();
    if (!c.person_finishes) {
        ASSERT_TRUE(rebase_under_way());
        git_ok(worktree, {"rebase", "--abort"});
        git_ok(worktree, {"reset", "-q", "--hard", "origin/" + branch});
    }
    const auto last = pull();
    ASSERT_TRUE(last.has_value()) << words(last.error());
    const std::string journal = read_file(worktree / "journal.md");
    int lost = 0;
    for (int n = 1; n <= saved; ++n) lost += contains(journal, "save " + std::to_string(n) + "\n") ? 0 : 1;
    EXPECT_EQ(lost, 0) << "of " << saved.load();
    EXPECT_FALSE(contains(stash_text(worktree), "save ")) << "set aside";
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M journal.md");
}

INSTANTIATE_TEST_SUITE_P(EditorAppends, SavesThroughTheRebase,
                         ::testing::Values(SavingCase{"ThePersonFinishesEachRebase", true},
                                           SavingCase{"TheNextPullTakesItUp", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// kiv restore knows kiv's own stopped rebase by the pull's mark, and says
// so in those words; it leaves the entry and the rebase alone.
TEST_F(WorktreeRebase, RestoreKnowsKivsOwnRebase) {
    write_file(worktree / "todo.md", "1. buy milk\n2. call Ann about the party\n3. water plants\n");
    git_ok(worktree, {"commit", "-qam", "laptop"});
    desk_pushes("todo.md", "1. buy milk\n2. call Ann at 6pm\n3. water plants\n");
    write_file(worktree / "other.md", "other, mine\n");
    git_ok(worktree, {"stash", "push", "-q", "-m", "kiv: your changes, set aside for a pull"});
    const auto pulled = pull();
    ASSERT_FALSE(pulled.has_value());
    ASSERT_EQ(pulled.error().kind, PullError::Kind::Conflict) << words(pulled.error());
    const auto refused = kiv::restore_set_aside(worktree, "stash@{0}", 30s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, PullError::Kind::OperationUnderWay);
    EXPECT_FALSE(contains(refused.error().message, "did not start")) << refused.error().message;
    EXPECT_TRUE(contains(refused.error().message, "kiv's rebase")) << refused.error().message;
    EXPECT_TRUE(rebase_under_way());
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}).empty(), false);
}

// A restore whose merge conflicts leaves the markers in the file and an
// index a commit can be made from; a restore into a file that already holds
// markers refuses, writing nothing, where it would nest them.
TEST_F(WorktreeRebase, RestoreNeverNestsMarkersNorLeavesTheIndexHalfStaged) {
    const auto set_aside = [&](std::string_view text) {
        write_file(worktree / "todo.md", text);
        write_file(worktree / "other.md", "other, mine\n");
        git_ok(worktree, {"stash", "push", "-q", "-m", "kiv: your changes, set aside for a pull"});
    };
    set_aside("1. buy milk\n2. mine\n3. water plants\n");
    set_aside("1. buy milk\n2. mine again\n3. water plants\n");
    commit_file(worktree, "todo.md", "1. buy milk\n2. theirs\n3. water plants\n", "theirs");

    const auto first = kiv::restore_set_aside(worktree, "stash@{1}", 30s);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->conflicted, std::vector<std::string>{"todo.md"});
    const std::string marked = read_file(worktree / "todo.md");
    EXPECT_TRUE(contains(marked, "<<<<<<<")) << marked;
    EXPECT_EQ(git_stdout(worktree, {"ls-files", "-u"}), "");
    EXPECT_EQ(git_stdout(worktree, {"diff", "--cached", "--name-only"}), "");
    // What the share would do: the person's files, markers and all, commit.
    git_ok(worktree, {"commit", "-qam", "with markers"});

    const std::string entry = git_stdout(worktree, {"rev-parse", "stash@{0}"});
    const auto second = kiv::restore_set_aside(worktree, "stash@{0}", 30s);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().conflicts, std::vector<std::string>{"todo.md"});
    EXPECT_TRUE(contains(second.error().message, "conflict markers already")) << second.error().message;
    EXPECT_EQ(read_file(worktree / "todo.md"), marked);
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "");
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "stash@{0}"}), entry);
}

// kiv's rebase stopped on the conflict, and the person acts on it with
// plain git before the next kiv pull: their commits go onto the branch, and
// a reset stays a reset, and the pull says which.
struct PersonOnTheRebase {
    const char* name;
    bool reset;
    /// Where the reset goes, from origin's tip.
    const char* reset_to = "";
};

class PersonActsOnTheStoppedRebase : public WorktreeRebase, public ::testing::WithParamInterface<PersonOnTheRebase> {};

TEST_P(PersonActsOnTheStoppedRebase, ItIsNeitherLostNorUndone) {
    const PersonOnTheRebase& c = GetParam();
    write_file(worktree / "todo.md", "1. buy milk\n2. call Ann about the party\n3. water plants\n");
    git_ok(worktree, {"commit", "-qam", "laptop"});
    commit_file(worktree, "later.md", "later\n", "laptop, later");
    desk_pushes("todo.md", "1. buy milk\n2. call Ann at 6pm\n3. water plants\n");
    const auto first = pull();
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error().kind, PullError::Kind::Conflict) << words(first.error());
    ASSERT_TRUE(rebase_under_way());
    if (c.reset) {
        git_ok(worktree, {"reset", "-q", "--hard", "origin/" + branch + c.reset_to});
    } else {
        write_file(worktree / "todo.md", "1. buy milk\n2. call Ann at 6pm about the party\n3. water plants\n");
        git_ok(worktree, {"add", "todo.md"});
        git_ok(worktree, {"commit", "-qm", "resolved by hand"});
        commit_file(worktree, "more.md", "more\n", "more work on the rebase");
    }
    const std::string origin_tip = git_stdout(worktree, {"rev-parse", "origin/" + branch});

    const auto again = pull();
    ASSERT_TRUE(again.has_value()) << words(again.error());
    EXPECT_FALSE(rebase_under_way());
    EXPECT_EQ(git_stdout(worktree, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
    const std::string log = git_stdout(worktree, {"log", "--format=%s", branch});
    std::string said;
    for (const auto& line : kiv::describe_kept(again->report)) said += line + "\n";
    if (c.reset) {
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", branch}), origin_tip);
        EXPECT_FALSE(contains(log, "laptop")) << log;
        EXPECT_EQ(again->report.honoured_reset,
                  git_stdout(worktree, {"rev-parse", "origin/" + branch + c.reset_to}));
        EXPECT_TRUE(contains(said, "reset")) << said;
    } else {
        EXPECT_TRUE(contains(log, "resolved by hand")) << log;
        EXPECT_TRUE(contains(log, "more work on the rebase")) << log;
        EXPECT_TRUE(contains(log, "laptop, later")) << log;
        EXPECT_EQ(git_output(worktree, {"merge-base", "--is-ancestor", origin_tip, branch}).status, 0);
        EXPECT_EQ(read_file(worktree / "todo.md"), "1. buy milk\n2. call Ann at 6pm about the party\n3. water plants\n");
        EXPECT_EQ(again->report.carried_commits, 2u);
        EXPECT_EQ(git_stdout(worktree, {"for-each-ref", "refs/kiv/kept/"}), "");
        EXPECT_TRUE(contains(said, "went onto the branch")) << said;
    }
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "");
}

// The person commits while git is still replaying (here as the rebase's
// checkout ends), and the rebase then stops on the conflict: the next pull
// takes it up by its abort, which keeps that commit under a ref it names.
TEST_F(WorktreeRebase, ACommitWhileGitReplaysIsKeptWhenTheRebaseIsTakenUp) {
    write_file(worktree / "todo.md", "1. buy milk\n2. call Ann about the party\n3. water plants\n");
    git_ok(worktree, {"commit", "-qam", "laptop"});
    desk_pushes("todo.md", "1. buy milk\n2. call Ann at 6pm\n3. water plants\n");
    const fs::path once = tmp.path() / "committed-once";
    const fs::path hook = worktree / ".git" / "hooks" / "post-checkout";
    write_file(hook, "#!/bin/sh\n[ -e '" + once.string() + "' ] && exit 0\ntouch '" + once.string() +
                         "'\ngit commit -q --allow-empty -m 'while git replays'\n");
    fs::permissions(hook, fs::perms::owner_all);
    const auto first = pull();
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error().kind, PullError::Kind::Conflict) << words(first.error());
    ASSERT_TRUE(fs::exists(once));
    const std::string made = git_stdout(worktree, {"log", "-g", "-1", "--format=%H", "--grep=while git replays", "HEAD"});
    ASSERT_FALSE(made.empty());

    const auto again = pull();
    const kiv::PullReport& done = again ? again->report : again.error().done;
    EXPECT_TRUE(done.recovered_rebase) << (again ? std::string() : words(again.error()));
    ASSERT_TRUE(done.kept_commits.has_value());
    EXPECT_EQ(git_output(worktree, {"merge-base", "--is-ancestor", made, *done.kept_commits}).status, 0);
}

// A git killed as it wrote the rebase's state may leave orig-head empty:
// git's own abort then fails on it for ever, so the next pull clears the
// state as one cut short, the branch where it was.
TEST_F(WorktreeRebase, AnOrigHeadNotYetWrittenIsClearedAsCutShort) {
    write_file(worktree / "todo.md", "1. buy milk\n2. call Ann about the party\n3. water plants\n");
    git_ok(worktree, {"commit", "-qam", "laptop"});
    const std::string mine = git_stdout(worktree, {"rev-parse", branch});
    desk_pushes("todo.md", "1. buy milk\n2. call Ann at 6pm\n3. water plants\n");
    for (const bool person : {false, true}) {
        SCOPED_TRACE(person ? "kiv pull" : "pull_branch");
        // The failure of either kind of pull, if it failed.
        const auto failed = [&]() -> std::optional<PullError> {
            if (person) {
                auto r = pull();
                return r ? std::nullopt : std::optional(r.error());
            }
            PullOptions plain;
            plain.own_commits_win = false;  // so that it stops on the conflict
            auto r = kiv::pull({worktree, branch, plain});
            return r ? std::nullopt : std::optional(r.error());
        };
        if (rebase_under_way()) git_ok(worktree, {"rebase", "--abort"});
        const auto first = failed();
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(first->kind, PullError::Kind::Conflict) << words(*first);
        write_file(worktree / ".git" / "rebase-merge" / "orig-head", "");
        const auto next = failed();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->kind, PullError::Kind::Conflict) << words(*next);
        EXPECT_TRUE(next->done.cleared_broken_rebase);
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", branch}), mine);
    }
}

INSTANTIATE_TEST_SUITE_P(CommitAndReset, PersonActsOnTheStoppedRebase,
                         ::testing::Values(PersonOnTheRebase{"Commit", false}, PersonOnTheRebase{"Reset", true},
                                           PersonOnTheRebase{"ResetElsewhere", true, "~1"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
