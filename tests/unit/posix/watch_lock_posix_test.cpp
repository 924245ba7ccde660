// The watch lock between processes on POSIX: a watch in another process is
// seen with its id, and a SIGKILL, which no code of the watch outlives to
// release anything, leaves no stale lock behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <kiv/sync/watch_lock.hpp>

#include "common/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(WatchLockAcrossProcesses, AKilledWatchLeavesNoLockBehind) {
    const kiv::test::TempDir tmp;
    const fs::path top = tmp.path() / "work";
    fs::create_directories(top / ".git");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child holds the lock until it is killed; it tells whether it took it.
        ::close(ready[0]);
        const auto lock = kiv::take_watch_lock(top);
        const char taken = lock.has_value() && lock->held() ? '1' : '0';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 0;
    const bool told = ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);
    const auto child_pid = std::optional(static_cast<std::uint64_t>(child));

    EXPECT_TRUE(told && taken == '1');
    const auto seen = kiv::running_watch(top);
    const auto refused = kiv::take_watch_lock(top);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->pid, child_pid);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().pid, child_pid);

    EXPECT_EQ(kiv::running_watch(top), std::nullopt);
    const auto after = kiv::take_watch_lock(top);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->held());
}

}  // namespace
