// The worktree's pull lock: taken when free, "busy" only while another holds
// it, and no lock but no failure where there is nothing to lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/sync_fixtures.hpp"
#include "file_lock/file_lock.hpp"
#include "sync/engine/pull_lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PullLock, HeldWhenFreeBusyWhileAnotherHoldsItAndFreeAgainAfter) {
    const kiv::test::TempDir dir;
    const fs::path file = dir.path() / "kiv-pull.flock";
    {
        auto first = kiv::detail::take_pull_lock_file(file, 0ms);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(first->has_value());
        // Locks on two descriptors exclude each other, in one process too.
        EXPECT_FALSE(kiv::detail::take_pull_lock_file(file, 0ms).has_value());
    }
    auto again = kiv::detail::take_pull_lock_file(file, 0ms);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());
}

TEST(PullLock, NothingToLockIsNoLockAndNoFailure) {
    const kiv::test::TempDir dir;
    struct Case {
        const char* name;
        std::optional<fs::path> file;
    };
    const Case cases[] = {
        {"no file named", std::nullopt},
        {"a file that cannot be made", dir.path() / "missing" / "kiv-pull.flock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto taken = kiv::detail::take_pull_lock_file(c.file, 0ms);
        ASSERT_TRUE(taken.has_value());
        EXPECT_FALSE(taken->has_value());
    }
    SCOPED_TRACE("a folder with no git directory");
    const auto taken = kiv::detail::take_pull_lock(dir.path(), 0ms);
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->has_value());
}

}  // namespace
