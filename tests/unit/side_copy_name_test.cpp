// The name of the copy that holds another machine's version of a file git
// cannot merge: the same on every machine, and valid on every system.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sync/policy/side_copy_name.hpp"

namespace {

using namespace std::chrono;
using kiv::detail::side_copy_machine;
using kiv::detail::side_copy_path;
using kiv::detail::side_copy_time;

// 2027-01-02 20:19:41 UTC.
constexpr sys_seconds evening{seconds{1798921181}};

TEST(SideCopyName, StemMachineTimeThenExtension) {
    const struct {
        const char* path;
        const char* machine;
        unsigned n;
        const char* want;
    } rows[] = {
        {"photo.jpg", "laptop", 1, "photo (laptop's, 2027-01-02 20.19).jpg"},
        {"pics/2026/photo.jpg", "laptop", 1, "pics/2026/photo (laptop's, 2027-01-02 20.19).jpg"},
        {"archive.tar.gz", "laptop", 1, "archive.tar (laptop's, 2027-01-02 20.19).gz"},
        {"Makefile", "laptop", 1, "Makefile (laptop's, 2027-01-02 20.19)"},
        {"dir.d/.profile", "laptop", 1, "dir.d/.profile (laptop's, 2027-01-02 20.19)"},
        {"photo.jpg", "laptop", 2, "photo (laptop's, 2027-01-02 20.19) 2.jpg"},
        {"photo.jpg", "a/b\\c:d*e?f\"g<h>i|j", 1, "photo (a-b-c-d-e-f-g-h-i-j's, 2027-01-02 20.19).jpg"},
        {"photo.jpg", "tab\there\nnew", 1, "photo (tab-here-new's, 2027-01-02 20.19).jpg"},
        {"photo.jpg", " .desk. ", 1, "photo (desk's, 2027-01-02 20.19).jpg"},
        {"photo.jpg", "", 1, "photo (other machine's, 2027-01-02 20.19).jpg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.want);
        EXPECT_EQ(side_copy_path(row.path, row.machine, evening, row.n), row.want);
    }
}

// UTC, whatever the zone: both machines name the same commit alike.
TEST(SideCopyName, TimeIsUtcWithNoColon) {
    EXPECT_EQ(side_copy_time(evening), "2027-01-02 20.19");
    EXPECT_EQ(side_copy_time(sys_days{2027y / January / 3}), "2027-01-03 00.00");
    EXPECT_EQ(side_copy_time(sys_days{2026y / December / 31} + 23h + 59min + 59s), "2026-12-31 23.59");
}

TEST(SideCopyName, MachineNamesThatReadOtherwiseOrRunLongAreMadeFit) {
    // C1 control, a bidi override, a line separator.
    EXPECT_EQ(side_copy_machine("a\xC2\x85" "b\xE2\x80\xAE" "c\xE2\x80\xA8" "d"), "a-b-c-d");
    // Cut at a character boundary: 39 ASCII bytes then a two-byte letter.
    const std::string long_name = std::string(39, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(side_copy_machine(long_name), std::string(39, 'x'));
    EXPECT_EQ(side_copy_machine("d\xC3\xA9sk"), "d\xC3\xA9sk");
    // Bytes that are no UTF-8 become a replacement character, not a half one.
    EXPECT_EQ(side_copy_machine("d\xFFsk"), "d\xEF\xBF\xBDsk");
}

TEST(SideCopyName, ALongNameStaysWithinWhatAFileSystemTakes) {
    const std::string stem(300, 's');
    const std::string made = side_copy_path("pics/" + stem + ".jpg", "laptop", evening);
    ASSERT_TRUE(made.starts_with("pics/"));
    EXPECT_EQ(made.size() - 5, 255u);
    EXPECT_TRUE(made.ends_with(" (laptop's, 2027-01-02 20.19).jpg")) << made;
}

}  // namespace
