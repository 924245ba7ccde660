// The watch lock on every platform: one holder per worktree, the holder's id
// for the one refused and for a look, release with the holder and not with a
// moved-from one, a lock of its own for each worktree of a repository, a lock
// that holds nothing where no lock file can be made, and no program started
// meanwhile that keeps it. Worktrees here are folders with a ".git" folder or
// file, which is all the lock reads; no git runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kiv/sync/watch_lock.hpp>

#include "common/test_support.hpp"
#include "git/process.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::running_watch;
using kiv::take_watch_lock;

std::optional<std::uint64_t> own_pid() { return static_cast<std::uint64_t>(::getpid()); }

class WatchLock : public ::testing::Test {
protected:
    WatchLock() { fs::create_directories(top / ".git"); }

    kiv::test::TempDir tmp;
    fs::path top = tmp.path() / "work";
};

TEST_F(WatchLock, ASecondTakeIsRefusedWithTheFirstsPid) {
    const auto first = take_watch_lock(top);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->held());
    const auto second = take_watch_lock(top);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().pid, own_pid());
}

TEST_F(WatchLock, ALinkedPathFindsTheSameLock) {
    const fs::path link = tmp.path() / "link";
    std::error_code ec;
    fs::create_directory_symlink(top, link, ec);
    if (ec) GTEST_SKIP() << "no symbolic link here: " << ec.message();
    const auto first = take_watch_lock(link);
    ASSERT_TRUE(first.has_value());
    const auto second = take_watch_lock(top);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().pid, own_pid());
}

TEST_F(WatchLock, ReleasedWithItsHolderNotWithAMovedFromOne) {
    {
        auto first = take_watch_lock(top);
        ASSERT_TRUE(first.has_value());
        std::optional<kiv::WatchLock> kept;
        {
            kiv::WatchLock moved = std::move(*first);
            kept.emplace(std::move(moved));
        }
        EXPECT_FALSE(take_watch_lock(top).has_value());
        EXPECT_TRUE(kept->held());
    }
    const auto again = take_watch_lock(top);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->held());
}

// A look must not drop the lock it looks at: a classic fcntl lock goes with
// the first close of any descriptor of the file in its process.
TEST_F(WatchLock, RunningWatchNamesTheHolderOnlyWhileItHolds) {
    EXPECT_EQ(running_watch(top), std::nullopt);
    {
        const auto lock = take_watch_lock(top);
        ASSERT_TRUE(lock.has_value());
        const auto seen = running_watch(top);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->pid, own_pid());
        EXPECT_EQ(running_watch(top), seen);
        EXPECT_FALSE(take_watch_lock(top).has_value());
    }
    EXPECT_TRUE(fs::exists(top / ".git" / "kiv-watch"));
    EXPECT_EQ(running_watch(top), std::nullopt);
}

// A linked worktree's own git directory is under the main one's
// "worktrees" folder; a watch of the main worktree must not keep it out.
TEST_F(WatchLock, EachWorktreeOfARepositoryHasItsOwn) {
    const fs::path admin = top / ".git" / "worktrees" / "linked";
    fs::create_directories(admin);
    kiv::test::write_file(admin / "commondir", "../..\n");
    const fs::path linked = tmp.path() / "linked";
    fs::create_directories(linked);
    kiv::test::write_file(linked / ".git", "gitdir: " + admin.string() + "\n");

    const auto main_lock = take_watch_lock(top);
    const auto linked_lock = take_watch_lock(linked);
    ASSERT_TRUE(main_lock.has_value());
    ASSERT_TRUE(linked_lock.has_value());
    EXPECT_TRUE(main_lock->held());
    EXPECT_TRUE(linked_lock->held());
    EXPECT_TRUE(fs::exists(admin / "kiv-watch"));
    EXPECT_FALSE(take_watch_lock(linked).has_value());
}

// The watch runs as it did before there was a lock; nothing holds, so a
// second take is no error either, and a look sees no watch.
TEST_F(WatchLock, WhereNoLockFileCanBeMadeTheLockHoldsNothing) {
    struct Case {
        const char* name;
        fs::path top;
    };
    const fs::path bare = tmp.path() / "no-git";
    fs::create_directories(bare);
    fs::create_directories(top / ".git" / "kiv-watch");
    const std::vector<Case> cases = {
        {"no git directory", bare},
        {"a folder where the lock file goes", top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = take_watch_lock(c.top);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->held());
        const auto second = take_watch_lock(c.top);
        ASSERT_TRUE(second.has_value());
        EXPECT_FALSE(second->held());
        EXPECT_EQ(running_watch(c.top), std::nullopt);
    }
}

// git's children (a detached `gc --auto`) outlive it; had they inherited the
// lock, the next watch would be refused for as long as they run.
TEST_F(WatchLock, AProgramStartedWhileHeldDoesNotKeepIt) {
    const std::vector<std::pair<std::string, std::string>> env = {{"FAKE_GIT_SLEEP_MS", "60000"}};
    std::optional<kiv::detail::Process> child;
    {
        const auto lock = take_watch_lock(top);
        ASSERT_TRUE(lock.has_value());
        auto started = kiv::detail::Process::spawn({KIV_FAKE_GIT}, {.env_set = env});
        ASSERT_TRUE(started.has_value()) << started.error().message();
        child.emplace(std::move(*started));
    }
    // The child is killed with its group when `child` goes, whatever happens here.
    const auto again = take_watch_lock(top);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->held());
}

}  // namespace
