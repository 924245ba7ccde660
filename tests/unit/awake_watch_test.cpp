// The awake watch: a sleep told from two clock readings, and the platform's
// listener, which opens and tells nothing while nothing happens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <kiv/sync/awake_watch.hpp>

namespace {

using namespace std::chrono_literals;

TEST(SleptBetween, OnlyAGrowthOfTheirDifferenceBeyondAMomentIsASleep) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds before, after;
        bool expected;
    };
    const Case cases[] = {
        {"no change", 5s, 5s, false},
        {"a reading a little off", 5s, 5s + 300ms, false},
        {"a reading a little off the other way", 5s, 5s - 300ms, false},
        {"a suspend of a minute", 5s, 65s, true},
        {"a suspend of three seconds", 0s, 3s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::slept_between(c.before, c.after), c.expected);
    }
}

// A second of an idle machine: no wake, and no network change unless one
// truly happened (this machine's addresses are not the test's to hold still,
// so only a wake is checked).
TEST(AwakeWatch, StartsAndTellsOfNoWakeWhileAwake) {
    std::atomic<int> woke{0};
    auto watch = kiv::AwakeWatch::start([&](kiv::AwakeNews news) {
        if (news == kiv::AwakeNews::Woke) ++woke;
    });
    ASSERT_NE(watch, nullptr);
    const auto before = kiv::time_asleep_so_far();
    std::this_thread::sleep_for(1s);
    const auto after = kiv::time_asleep_so_far();
    watch.reset();
    // The machine may truly have slept meanwhile; then a wake is right.
    if (!kiv::slept_between(before, after)) {
        EXPECT_EQ(woke.load(), 0);
    }
}

}  // namespace
