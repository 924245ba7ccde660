// Soak: a worktree with local commits and uncommitted changes is pulled over
// and over while the remote moves on, and the pull is cut short at random
// moments, with SIGTERM or SIGKILL: its git (first test), or the pulling kiv
// itself, on a repository large enough that its rebase takes a second
// (second test). Afterwards pulls must succeed, and every local commit and
// every change must still be somewhere a person can find it: in the branch,
// the worktree, the stash list or a ref kiv kept.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include <kiv/git/run_git.hpp>
#include <kiv/sync/sync.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;
using kiv::test::read_file;
using kiv::test::write_file;

// KIV_SOAK_SECONDS runs a longer soak by hand; CI's stays under a minute.
std::chrono::seconds soak_time() {
    const char* text = std::getenv("KIV_SOAK_SECONDS");
    return text != nullptr ? std::chrono::seconds(std::atoi(text)) : 20s;
}
const int max_rounds = std::getenv("KIV_SOAK_SECONDS") != nullptr ? 1 << 30 : 120;

// The ids of this process's children that run git.
std::vector<pid_t> git_children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        if (line.substr(open + 1, close - open - 1) != "git") continue;
        // After ") " come the state and the parent's id.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) found.push_back(std::stoi(name));
    }
    return found;
}

// Ends one git of the pull under way after a random delay, now and then.
// It strikes only while armed, so the test's own git commands are safe.
class Killer {
public:
    Killer() : thread_([this] { run(); }) {}
    ~Killer() {
        stop_ = true;
        thread_.join();
    }
    Killer(const Killer&) = delete;
    Killer& operator=(const Killer&) = delete;

    void arm() {
        const std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Once this returns, no kill is under way and none will be.
    void disarm() {
        const std::lock_guard lock(mutex_);
        armed_ = false;
    }
    [[nodiscard]] int kills() const { return kills_; }

private:
    void run() {
        std::mt19937 random(20261217);
        std::uniform_int_distribution<int> delay_ms(0, 60);
        std::bernoulli_distribution use_sigkill(0.5);
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
            {
                const std::lock_guard lock(mutex_);
                if (!armed_) continue;
                const auto gits = git_children();
                if (gits.empty()) continue;
                ::kill(gits[random() % gits.size()], use_sigkill(random) ? SIGKILL : SIGTERM);
                ++kills_;
            }
            std::this_thread::sleep_for(100ms);  // let some pulls get through
        }
    }

    std::mutex mutex_;
    bool armed_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> kills_{0};
    std::thread thread_;
};

// What the person has done, and the checks that none of it was lost.
class Person {
public:
    Person(const fs::path& worktree, const fs::path& seeder, std::string branch)
        : worktree_(worktree), seeder_(seeder), branch_(std::move(branch)) {}

    // One round of work on both machines: now and then a local commit, always
    // an edit and a new file, and a commit on origin that touches none of them.
    void work(int round) {
        const std::string n = std::to_string(round);
        // A commit made while a pull's rebase stands stopped would land on a
        // detached HEAD; a person commits on the branch.
        if (round % 3 == 0 && !fs::exists(worktree_ / ".git" / "rebase-merge") &&
            !fs::exists(worktree_ / ".git" / "rebase-apply")) {
            commit_file(worktree_, "local-" + n + ".txt", "local commit " + n + "\n", "local " + n);
            committed_.push_back("local commit " + n);
        }
        // Appended: a change a failed pull left in place is not overwritten.
        write_file(worktree_ / "notes.txt", read_file(worktree_ / "notes.txt") + "change " + n + "\n");
        write_file(worktree_ / ("untracked-" + n + ".txt"), "untracked " + n + "\n");
        uncommitted_.push_back("change " + n);
        uncommitted_.push_back("untracked " + n);
        commit_file(seeder_, "remote-" + n + ".txt", "remote " + n + "\n", "remote " + n);
        git_ok(seeder_, {"push", "-q", "origin", branch_});
        last_ = round;
    }

    void expect_nothing_lost() const {
        EXPECT_EQ(read_normalized(worktree_ / ("remote-" + std::to_string(last_) + ".txt")),
                  "remote " + std::to_string(last_) + "\n");
        const std::string history = git_stdout(worktree_, {"log", "-p", "--format=%s", branch_});
        for (const auto& text : committed_) EXPECT_NE(history.find(text), std::string::npos) << text;
        std::string everywhere =
            kiv::test::stash_text(worktree_) + history +
            git_stdout(worktree_, {"log", "-p", "--format=%s", "--glob=refs/kiv/*", "--"});
        for (const auto& entry : fs::directory_iterator(worktree_))
            if (entry.is_regular_file()) everywhere += read_file(entry.path());
        for (const auto& text : uncommitted_)
            EXPECT_NE(everywhere.find(text), std::string::npos) << text;
    }

private:
    fs::path worktree_;
    fs::path seeder_;
    std::string branch_;
    std::vector<std::string> committed_;
    std::vector<std::string> uncommitted_;
    int last_ = 0;
};

// The remote, the seeder and the worktree, with "notes.txt" and `bulk` more
// files pushed on top of the seed. Returns the branch.
std::string seed(const fs::path& tmp, int bulk = 0) {
    const std::string branch = seed_remote(tmp / "remote.git", tmp / "seeder", tmp / "worktree");
    const fs::path seeder = tmp / "seeder";
    if (bulk > 0) {
        fs::create_directories(seeder / "bulk");
        for (int i = 0; i < bulk; ++i)
            write_file(seeder / "bulk" / (std::to_string(i) + ".txt"), std::to_string(i) + "\n");
        git_ok(seeder, {"add", "bulk"});
    }
    commit_file(seeder, "notes.txt", "notes\n", "notes");
    git_ok(seeder, {"push", "-q", "origin", branch});
    git_ok(tmp / "worktree", {"pull", "-q", "--ff-only", "origin", branch});
    return branch;
}

// `count` local commits made at once with fast-import: a rebase replays each,
// and writes the large index each time.
void local_commits(const fs::path& repo, const std::string& branch, int count) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        const std::string file = "early-" + std::to_string(i) + ".txt";
        stream += "commit refs/heads/" + branch + "\ncommitter kiv-test <" + std::string(test_email) +
                  "> 1700000000 +0000\ndata 5\nearly\n";
        if (i == 0) stream += "from refs/heads/" + branch + "^0\n";
        stream += "M 100644 inline " + file + "\ndata 6\nearly\n\n";
    }
    const auto bytes = std::as_bytes(std::span(stream));
    const std::vector<std::string> args{"-C", repo.string(), "fast-import", "--quiet"};
    ASSERT_TRUE(kiv::run_git(args, bytes, 60s));
    git_ok(repo, {"reset", "-q", "--hard"});
}

TEST(PullSoak, KilledGitsLoseNoCommitAndNoChange) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir tmp;
    const kiv::test::ScopedEnv home("KIV_HOME", (tmp.path() / "home").string());
    const fs::path worktree = tmp.path() / "worktree";
    const std::string branch = seed(tmp.path());
    Person person(worktree, tmp.path() / "seeder", branch);

    // Local work and remote work never touch the same file, so every pull
    // that git is allowed to finish succeeds.
    int failures = 0;
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + soak_time();
    {
        Killer killer;
        for (; rounds < max_rounds && std::chrono::steady_clock::now() < end; ++rounds) {
            person.work(rounds);
            // Every other pull runs in peace, so the worktree also moves on.
            if (rounds % 2 == 0) killer.arm();
            const auto pulled = kiv::pull_branch(branch, worktree);
            killer.disarm();
            if (!pulled) {
                ++failures;
                if (std::getenv("KIV_SOAK_VERBOSE") != nullptr)
                    std::fprintf(stderr, "round %d: %s\n", rounds,
                                 kiv::diagnostic(pulled.error()).c_str());
            }
        }
        RecordProperty("kills", killer.kills());
    }
    RecordProperty("rounds", rounds);
    RecordProperty("failed_pulls", failures);

    const auto last = kiv::pull_branch(branch, worktree);
    ASSERT_TRUE(last) << kiv::diagnostic(last.error());
    person.expect_nothing_lost();
}

// kiv itself, killed as a logout or the out-of-memory killer would: with
// SIGKILL, or with SIGTERM, which ends `kiv pull` at once.
TEST(PullSoak, KilledPullsLeaveNothingTheNextPullCannotTakeUp) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const kiv::test::ScopedEnv home_env("KIV_HOME", home.string());
    const fs::path worktree = tmp.path() / "worktree";
    const std::string branch = seed(tmp.path(), 12000);
    local_commits(worktree, branch, 50);
    Person person(worktree, tmp.path() / "seeder", branch);

    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delay_ms(0, 1500);
    std::bernoulli_distribution use_sigkill(0.5);
    int rounds = 0;
    int kills = 0;
    int failures = 0;
    const auto end = std::chrono::steady_clock::now() + soak_time();
    for (; rounds < max_rounds && std::chrono::steady_clock::now() < end; ++rounds) {
        person.work(rounds);
        auto kiv = kiv::detail::Process::spawn(
            {KIV_CLI, "pull", "--branch", branch, worktree.string()},
            {.in = kiv::detail::Stdio::Null, .out = kiv::detail::Stdio::Null, .err = kiv::detail::Stdio::Null});
        ASSERT_TRUE(kiv);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        if (::kill(static_cast<pid_t>(kiv->id()), use_sigkill(random) ? SIGKILL : SIGTERM) == 0) ++kills;
        (void)kiv->wait_exited();
        kiv->reap();
        // The next pull, at once: it waits for what the killed one left
        // running, takes up what it left, and succeeds.
        const auto next = kiv::pull_branch(branch, worktree);
        if (!next) {
            ++failures;
            ADD_FAILURE() << "round " << rounds << ": " << kiv::diagnostic(next.error());
        }
    }
    RecordProperty("rounds", rounds);
    RecordProperty("kills", kills);
    RecordProperty("failed_pulls", failures);
    person.expect_nothing_lost();
}

}  // namespace
