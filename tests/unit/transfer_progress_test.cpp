// What a command shows of a fetch while it receives: git's progress lines
// read, one terminal line redrawn in place, and the watch's one word on a
// transfer that takes long.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <kiv/sync/transfer_progress.hpp>

namespace kiv {

inline void PrintTo(const TransferProgress& p, std::ostream* os) {
    *os << p.percent << "% \"" << p.received << '"';
}

}  // namespace kiv

namespace {

using namespace std::chrono_literals;
using kiv::TransferProgress;

TEST(TransferProgress, ReadsGitsReceivingLines) {
    struct Case {
        const char* line;
        std::optional<TransferProgress> expected;
    };
    const Case cases[] = {
        {"Receiving objects:  45% (9/20), 3.20 MiB | 400.00 KiB/s", TransferProgress{45, "3.20 MiB"}},
        {"Receiving objects: 100% (20/20), 16.00 MiB | 401.00 KiB/s, done.", TransferProgress{100, "16.00 MiB"}},
        {"Receiving objects:   5% (1/20)", TransferProgress{5, ""}},
        {"Receiving objects: 100% (20/20), done.", TransferProgress{100, ""}},
        {"remote: Counting objects: 100% (5/5), done.", std::nullopt},
        {"Resolving deltas:  50% (1/2)", std::nullopt},
        {"Receiving objects: lots", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(kiv::read_transfer_progress(c.line), c.expected);
    }
}

TEST(LineInPlace, EachTextReplacesTheLastOnOneLine) {
    kiv::LineInPlace line(10);
    EXPECT_EQ(line.clear(), "");
    EXPECT_EQ(line.draw("abcdef"), "\rabcdef");
    EXPECT_EQ(line.draw("ab"), "\rab    ");
    // The blanks git pads origin's lines with take no room.
    EXPECT_EQ(line.draw("cd        "), "\rcd");
    // Never wider than the line: a longer text would wrap and leave its
    // start behind at the next carriage return. Cut by characters, not bytes.
    EXPECT_EQ(line.draw("0123456789abc"), "\r0123456789");
    EXPECT_EQ(line.draw("\xC3\xA9t\xC3\xA9 123456789"), "\r\xC3\xA9t\xC3\xA9 123456");
    EXPECT_EQ(line.clear(), "\r          \r");
    EXPECT_EQ(line.clear(), "");
}

TEST(LongTransferNote, SaysOnceAfterAWhileHowMuchArrived) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    kiv::LongTransferNote note(5s);
    EXPECT_EQ(note.heard("remote: Counting objects: 100% (5/5), done.", t0), std::nullopt);
    EXPECT_EQ(note.heard("Receiving objects:  10% (2/20), 1.00 MiB | 400.00 KiB/s", t0 + 2s), std::nullopt);
    // Not before git has said how much arrived.
    EXPECT_EQ(note.heard("Receiving objects:  20% (4/20)", t0 + 6s), std::nullopt);
    EXPECT_EQ(note.heard("Receiving objects:  30% (6/20), 2.40 MiB | 400.00 KiB/s", t0 + 7s),
              "receiving a large pull from origin: 2.40 MiB so far (30%)");
    EXPECT_EQ(note.heard("Receiving objects:  40% (8/20), 3.20 MiB | 400.00 KiB/s", t0 + 9s), std::nullopt);

    kiv::LongTransferNote quick(5s);
    EXPECT_EQ(quick.heard("Receiving objects:  10% (2/20), 1.00 MiB | 1.00 MiB/s", t0), std::nullopt);
    EXPECT_EQ(quick.heard("Receiving objects: 100% (20/20), 9.00 MiB | 1.00 MiB/s, done.", t0 + 6s),
              std::nullopt);
}

}  // namespace
