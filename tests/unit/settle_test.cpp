// The one rule for "settled": a save is done once the quiet period passed
// since it, at the clock's full precision; a time ahead of the clock counts
// from when kiv first saw the file so.
#include <gtest/gtest.h>

#include <kiv/sync/settle.hpp>

namespace {

using namespace std::chrono_literals;
using kiv::SettleClock;
using kiv::Settled;

const SettleClock::time_point now = SettleClock::time_point(1'800'000'000s) + 123456789ns;

TEST(Settle, ASaveIsSettledOnceTheQuietPeriodPassedSinceIt) {
    struct Case {
        const char* name;
        std::optional<SettleClock::time_point> saved;
        SettleClock::time_point seen;
        Settled expected;
    };
    const Case cases[] = {
        {"nothing to wait for", std::nullopt, now, {true, {}}},
        {"saved long ago", now - 1h, now, {true, now - 1h + 10s}},
        {"saved just now", now, now, {false, now + 10s}},
        {"saved a moment ago", now - 3s, now, {false, now + 7s}},
        {"saved exactly the quiet period ago", now - 10s, now, {true, now}},
        {"a nanosecond short of it", now - 10s + 1ns, now, {false, now + 1ns}},
        // Ahead of the clock: neither waited on until that time comes, nor
        // settled at once.
        {"an hour ahead, first seen now", now + 1h, now, {false, now + 10s}},
        {"an hour ahead, seen so a quiet period ago", now + 1h, now - 10s, {true, now}},
        {"a second ahead, seen so a moment ago", now + 1s, now - 4s, {false, now + 6s}},
        {"a nanosecond ahead", now + 1ns, now, {false, now + 10s}},
        {"ahead, with a first sight later than the clock", now + 1h, now + 5s, {false, now + 10s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::settle_state(c.saved, c.seen, now, 10s), c.expected);
    }
}

TEST(Settle, TheMemoryKeepsTheFirstSightOfAStampUntilItChanges) {
    kiv::SettleMemory memory;
    const kiv::FileStamp ahead{true, 12, now + 1h};
    EXPECT_EQ(memory.seen("notes.md", ahead, now), now);
    EXPECT_EQ(memory.seen("notes.md", ahead, now + 4s), now);
    // Saved again: a new first sight.
    const kiv::FileStamp saved_again{true, 13, now + 1h};
    EXPECT_EQ(memory.seen("notes.md", saved_again, now + 6s), now + 6s);
    // Gone is a stamp too.
    EXPECT_EQ(memory.seen("notes.md", kiv::FileStamp{}, now + 7s), now + 7s);
    EXPECT_EQ(memory.seen("notes.md", kiv::FileStamp{}, now + 9s), now + 7s);
    // A file no look named since the last forget is forgotten.
    memory.forget_unseen();
    EXPECT_EQ(memory.seen("todo.md", ahead, now + 10s), now + 10s);
    memory.forget_unseen();
    memory.forget_unseen();
    EXPECT_EQ(memory.seen("notes.md", kiv::FileStamp{}, now + 11s), now + 11s);
    EXPECT_EQ(memory.seen("todo.md", ahead, now + 12s), now + 12s);
}

}  // namespace
