/*
 * Checks adding a delay to RFC 3339 text, and the shape and value of the current time's stamp. A
 * readable time comes back in UTC with whole seconds and a Z; anything else comes back as it was
 * given.
 */
#include <gtest/gtest.h>

#include <kiv/sync/sync.hpp>
#include <kiv/text/timestamp.hpp>
#include "sync/policy/outcome.hpp"

namespace {

using namespace std::chrono_literals;

// With an offset, 23:59:30.5+02:00 is 21:59:30 UTC once the fraction is cut, and 60 s more gives
// 22:00:30.
TEST(Timestamp, NextRetryTimeAddsWholeSecondsInUtc) {
    struct Case {
        const char* now;
        std::chrono::seconds delay;
        const char* expected;
    };
    const Case cases[] = {
        {"2026-01-31T23:59:30Z", 60s, "2026-02-01T00:00:30Z"},
        {"2026-12-31T23:00:00Z", 86400s, "2027-01-01T23:00:00Z"},
        {"2028-02-28T12:00:00Z", 86400s, "2028-02-29T12:00:00Z"},  // leap year
        {"2026-01-31T23:59:30.999Z", 0s, "2026-01-31T23:59:30Z"},   // fraction cut
        {"2026-01-31T23:59:30.5+02:00", 60s, "2026-01-31T22:00:30Z"},
        {"2026-01-31T20:00:00-05:30", 300s, "2026-02-01T01:35:00Z"},
        {"2026-01-31t23:59:30z", 60s, "2026-02-01T00:00:30Z"},
        // Not RFC 3339: returned unchanged.
        {"not a time", 60s, "not a time"},
        {"2026-01-31 23:59:30Z", 60s, "2026-01-31 23:59:30Z"},
        {"2026-01-31T23:59:30", 60s, "2026-01-31T23:59:30"},
        {"2026-02-30T00:00:00Z", 60s, "2026-02-30T00:00:00Z"},
        {"2026-01-31T24:00:00Z", 60s, "2026-01-31T24:00:00Z"},
        {"2026-01-31T23:59:30.Z", 60s, "2026-01-31T23:59:30.Z"},
        {"2026-01-31T23:59:30+0200", 60s, "2026-01-31T23:59:30+0200"},
        {"2026-01-31T23:59:30Z ", 60s, "2026-01-31T23:59:30Z "},
        {"", 60s, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(kiv::next_retry_time(c.now, c.delay), c.expected);
    }
}

TEST(Timestamp, NowIsTwentyCharactersOfUtc) {
    const std::string now = kiv::now_timestamp();
    // Fatal, since the next check indexes position 10; twenty characters fit YYYY-MM-DDTHH:MM:SSZ
    // with no fraction.
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    const auto parsed = kiv::parse_rfc3339(now);
    ASSERT_TRUE(parsed);
    // The stamp carries no fraction, so it can differ from the clock by up to a second even at
    // once; 5 s leaves room for a slow run.
    EXPECT_LE(std::chrono::abs(*parsed - std::chrono::system_clock::now()), 5s);
}

}  // namespace
