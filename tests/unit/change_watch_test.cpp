// The change watch on every platform: a save anywhere in the worktree is
// told, a new folder's files too, and what happens in the git directory is
// not. No git runs: the worktree is a folder with a ".git" folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <kiv/sync/change_watch.hpp>

#include "common/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine tells of changes in a folder below a watched tree only when it was
// made while the watch runs, where Windows itself watches the whole tree: a
// save in a folder that stood before, the git directory's among them, is
// what Wine cannot show. Under Wine a write there went untold even with the
// git directory's filter taken out, so that row would prove nothing; and it
// once failed in a busy run, on a change told late.
bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Waits up to 10 s for `done`.
bool soon(const std::function<bool()>& done) { return kiv::test::eventually(done, 10s); }

TEST(ChangeWatch, TellsOfTheWorktreesFilesAndNotOfTheGitDirectory) {
    const kiv::test::TempDir tmp;
    const fs::path top = tmp.path();
    fs::create_directories(top / ".git" / "refs");
    fs::create_directories(top / "notes" / "deep");
    kiv::test::write_file(top / "notes" / "deep" / "todo.md", "one\n");
    std::atomic<int> told{0};
    const auto watch = kiv::ChangeWatch::start(top, [&] { ++told; });
    ASSERT_NE(watch, nullptr);
    // The first look is always a full one. What was written just before
    // the start may still be told (Wine tells it late): it is let pass.
    EXPECT_TRUE(watch->take_changes());
    std::this_thread::sleep_for(300ms);
    (void)watch->take_changes();
    EXPECT_FALSE(watch->take_changes());

    struct Case {
        const char* name;
        std::function<void()> act;
        bool told;
        bool wine_can_show = true;
    };
    const Case cases[] = {
        {"a save deep in the tree", [&] { kiv::test::write_file(top / "notes" / "deep" / "todo.md", "two\n"); },
         true, false},
        {"a new file at the top", [&] { kiv::test::write_file(top / "new.md", "new\n"); }, true},
        {"a file in a folder made since",
         [&] {
             fs::create_directories(top / "later");
             // The folder's own creation is told; what comes into it is
             // told too, once it is watched.
             ASSERT_TRUE(soon([&] { return watch->take_changes(); }));
             std::this_thread::sleep_for(200ms);
             (void)watch->take_changes();
             kiv::test::write_file(top / "later" / "in.md", "in\n");
         },
         true},
        {"a rename", [&] { fs::rename(top / "new.md", top / "renamed.md"); }, true},
        {"a deletion", [&] { fs::remove(top / "renamed.md"); }, true},
        {"git's own files",
         [&] {
             kiv::test::write_file(top / ".git" / "index", "index\n");
             kiv::test::write_file(top / ".git" / "refs" / "main", "abc\n");
         },
         false, false},
    };
    // What an earlier row did may be told in more than one batch, the last
    // after that row saw its first: a row starts once the watch has been
    // quiet for a while, so that what it sees is its own.
    const auto quiet = [&] {
        (void)soon([&] {
            std::this_thread::sleep_for(300ms);
            return !watch->take_changes();
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.wine_can_show && under_wine()) continue;
        quiet();
        const int before = told.load();
        c.act();
        if (c.told) {
            EXPECT_TRUE(soon([&] { return watch->take_changes(); }));
            // The watch raises its flag before it calls back, so that a
            // caller woken by the call finds the change: a look at the flag
            // can come between the two, and the call is waited for too.
            EXPECT_TRUE(soon([&] { return told.load() > before; }));
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(watch->take_changes());
        }
    }
}

}  // namespace
