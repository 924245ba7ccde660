// kiv's own files in a git directory on POSIX: what is planted under their
// names (a FIFO, a folder, a link to a file outside) is never waited on,
// followed or written through, and what kiv writes is 0600 whatever the umask.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(OwnFile, WhatIsPlantedUnderTheNameIsNeitherWaitedOnNorFollowed) {
    enum class Planted { Fifo, Device, EmptyFolder, Folder, LinkToFile, LinkToNothing };
    struct Case {
        const char* name;
        Planted planted;
        bool written;  ///< write_own_file puts a file of ours there
        bool cleared;  ///< clear_own_file leaves the name free
    };
    const Case cases[] = {
        {"a FIFO", Planted::Fifo, true, true},
        {"a device that reads without end", Planted::Device, true, true},
        {"an empty folder", Planted::EmptyFolder, false, true},
        {"a folder with a file in it", Planted::Folder, false, false},
        {"a link to a file outside", Planted::LinkToFile, true, true},
        {"a link to a name outside", Planted::LinkToNothing, true, true},
    };
    const Umask open_to_all(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        // Only a privileged user may make a device node: the row is left
        // out for everyone else.
        if (c.planted == Planted::Device) {
            const fs::path probe = dir.path() / "probe";
            if (::mknod(probe.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) continue;
            fs::remove(probe);
        }
        const fs::path outside = dir.path() / "outside";
        write_file(outside, "outside\n");
        const fs::path own = dir.path() / "kiv-own";
        const auto plant = [&] {
            switch (c.planted) {
                case Planted::Fifo: ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0); break;
                case Planted::Device:  // /dev/zero's numbers
                    ASSERT_EQ(::mknod(own.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
                    break;
                case Planted::EmptyFolder: fs::create_directory(own); break;
                case Planted::Folder:
                    fs::create_directory(own);
                    write_file(own / "inside", "inside\n");
                    break;
                case Planted::LinkToFile: fs::create_symlink(outside, own); break;
                case Planted::LinkToNothing: fs::create_symlink(dir.path() / "created", own); break;
            }
        };
        plant();
        // Read: as if absent, at once.
        EXPECT_EQ(read_own_file(own), std::nullopt);
        const auto written = write_own_file(own, "ours\n");
        EXPECT_EQ(written.has_value(), c.written);
        EXPECT_EQ(read_file(outside), "outside\n");
        EXPECT_FALSE(fs::exists(dir.path() / "created"));
        if (c.written) {
            EXPECT_EQ(read_own_file(own), std::optional<std::string>("ours\n"));
            EXPECT_EQ(mode_of(own), S_IFREG | 0600);
        }
        std::error_code ec;
        fs::remove_all(own, ec);
        plant();
        EXPECT_EQ(clear_own_file(own), c.cleared);
        EXPECT_EQ(fs::exists(fs::symlink_status(own)), !c.cleared);
        if (c.planted == Planted::Folder) {
            EXPECT_EQ(read_file(own / "inside"), "inside\n");
        }
        EXPECT_EQ(read_file(outside), "outside\n");
        // A copy (git's index into kiv's scratch index) replaces what is there too.
        fs::remove_all(own, ec);
        plant();
        EXPECT_EQ(copy_to_own_file(outside, own).has_value(), c.written);
        EXPECT_EQ(read_file(outside), "outside\n");
        if (c.written) {
            EXPECT_EQ(mode_of(own), S_IFREG | 0600);
        }
        // Nothing of ours is left beside it.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();
    }
}

TEST(OwnFile, AFileLargerThanTheCapReadsAsAbsent) {
    const TempDir dir;
    const fs::path own = dir.path() / "kiv-own";
    ASSERT_TRUE(write_own_file(own, std::string(100, 'x')));
    EXPECT_EQ(read_own_file(own, 100), std::optional<std::string>(std::string(100, 'x')));
    EXPECT_EQ(read_own_file(own, 99), std::nullopt);
}

}  // namespace
