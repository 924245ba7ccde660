// kiv's own files in a git directory, on every platform: written whole under
// the name, read back, and a folder in the way refused rather than entered.
// POSIX's FIFOs, links and modes: unit/posix/own_file_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_support.hpp"
#include "sync/repo/own_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using kiv::detail::clear_own_file;
using kiv::detail::copy_to_own_file;
using kiv::detail::read_own_file;
using kiv::detail::write_own_file;

TEST(OwnFile, AreWrittenWholeAndReadBackAndAFolderInTheWayIsLeftAlone) {
    const TempDir dir;
    const fs::path own = dir.path() / "kiv-own";
    EXPECT_EQ(read_own_file(own), std::nullopt);
    ASSERT_TRUE(write_own_file(own, "first\n"));
    ASSERT_TRUE(write_own_file(own, "second\n"));
    EXPECT_EQ(read_own_file(own), std::optional<std::string>("second\n"));
    const fs::path source = dir.path() / "index";
    write_file(source, std::string(200000, 'i'));
    ASSERT_TRUE(copy_to_own_file(source, own));
    EXPECT_EQ(read_file(own), std::string(200000, 'i'));
    EXPECT_TRUE(clear_own_file(own));  // a file of ours stays for its reader
    EXPECT_TRUE(fs::is_regular_file(own));

    const fs::path folder = dir.path() / "kiv-folder";
    fs::create_directories(folder);
    write_file(folder / "inside", "inside\n");
    EXPECT_EQ(read_own_file(folder), std::nullopt);
    EXPECT_FALSE(write_own_file(folder, "ours\n"));
    EXPECT_FALSE(clear_own_file(folder));
    EXPECT_EQ(read_file(folder / "inside"), "inside\n");
    fs::remove(folder / "inside");
    EXPECT_TRUE(clear_own_file(folder));  // an empty one goes
    EXPECT_FALSE(fs::exists(folder));
    // Nothing of ours is left beside them.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();
}

}  // namespace
