// Soak: a worktree with local commits and uncommitted changes is pulled over
// and over while the remote moves on and a killer ends the pull's git at
// random moments, with SIGTERM or SIGKILL. Afterwards a final pull must
// succeed, and every local commit and every change must still be somewhere
// a person can find it: in the branch, the worktree or the stash list.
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
#include <sstream>
#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include "sync/sync.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;
using kiv::testing::read_file;
using kiv::testing::write_file;

constexpr auto soak_time = 25s;
constexpr int max_rounds = 120;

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

TEST(PullSoak, KilledGitsLoseNoCommitAndNoChange) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir tmp;
    const kiv::testing::ScopedEnv home("KIV_HOME", (tmp.path() / "home").string());
    const fs::path remote = tmp.path() / "remote.git";
    const fs::path seeder = tmp.path() / "seeder";
    const fs::path worktree = tmp.path() / "worktree";
    init_bare_remote(remote);
    clone_repo(remote, seeder);
    const std::string branch = current_branch(seeder);
    commit_file(seeder, "notes.txt", "notes\n", "seed");
    git_ok(seeder, {"push", "-q", "origin", branch});
    clone_repo(remote, worktree);

    // Local work and remote work never touch the same file, so every pull
    // that git is allowed to finish succeeds.
    std::vector<std::string> committed;
    std::vector<std::string> uncommitted;
    int failures = 0;
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + soak_time;
    {
        Killer killer;
        for (; rounds < max_rounds && std::chrono::steady_clock::now() < end; ++rounds) {
            const std::string n = std::to_string(rounds);
            if (rounds % 3 == 0) {
                // A commit made while an earlier pull's rebase may be stopped
                // would land on a detached HEAD; a person commits on the branch.
                if (!fs::exists(worktree / ".git" / "rebase-merge") &&
                    !fs::exists(worktree / ".git" / "rebase-apply")) {
                    commit_file(worktree, "local-" + n + ".txt", "local commit " + n + "\n",
                                "local " + n);
                    committed.push_back("local commit " + n);
                }
            }
            // Appended: a change a failed pull left in place is not overwritten.
            write_file(worktree / "notes.txt",
                       read_file(worktree / "notes.txt") + "change " + n + "\n");
            write_file(worktree / ("untracked-" + n + ".txt"), "untracked " + n + "\n");
            uncommitted.push_back("change " + n);
            uncommitted.push_back("untracked " + n);
            commit_file(seeder, "remote-" + n + ".txt", "remote " + n + "\n", "remote " + n);
            git_ok(seeder, {"push", "-q", "origin", branch});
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
    EXPECT_EQ(read_normalized(worktree / ("remote-" + std::to_string(rounds - 1) + ".txt")),
              "remote " + std::to_string(rounds - 1) + "\n");

    const std::string history = git_stdout(worktree, {"log", "-p", "--format=%s", branch});
    for (const auto& text : committed) EXPECT_NE(history.find(text), std::string::npos) << text;

    std::string everywhere = kiv::testing::stash_text(worktree) + history;
    for (const auto& entry : fs::directory_iterator(worktree))
        if (entry.is_regular_file()) everywhere += read_file(entry.path());
    for (const auto& text : uncommitted)
        EXPECT_NE(everywhere.find(text), std::string::npos) << text;
}

}  // namespace
