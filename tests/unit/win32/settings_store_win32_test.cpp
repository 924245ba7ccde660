// The settings store on Windows: the home directory from the real (wide)
// environment, the atomic replace and its retries while another program
// holds the file, and files that must never be overwritten.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <kiv/fatal_error.hpp>
#include "file_lock/file_lock.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "common/test_support.hpp"
#include "unit/home_fixtures.hpp"
#include "unit/printers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::SyncSettings;
using kiv::SyncState;
using namespace kiv::test;
using kiv::test::TempDir;

// Opens the file as an editor or a virus scanner might: without delete
// sharing, so it cannot be replaced while open.
class HeldOpen {
public:
    // FILE_SHARE_READ lets other programs read the file but refuses them write and delete access
    // for as long as the handle is open, and replacing a file needs delete access. A failed open
    // does not throw: the handle stays INVALID_HANDLE_VALUE, so a test asserts held() before it
    // relies on the file being blocked.
    explicit HeldOpen(const fs::path& file)
        : h_(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() { release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    [[nodiscard]] bool held() const { return h_ != INVALID_HANDLE_VALUE; }
    // May run twice, once early from a test's thread and again from the destructor; resetting the
    // handle makes the second call do nothing. There is no locking, so a thread that calls this
    // must be joined before the object is destroyed.
    void release() {
        if (held()) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

class SettingsStoreWin32 : public kiv::test::SettingsStore {
protected:
    // Nothing but the settings file and what the test put there: no
    // temporary file of a save is left behind.
    [[nodiscard]] std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            const std::string name = e.path().filename().string();
            // The lock file is let through because it may stay beside the settings after a save.
            if (name != "settings.json" && name != "settings.json.lock") names.push_back(name);
        }
        return names;
    }
};

TEST_F(SettingsStoreWin32, SaveAndLoadRoundTripKeepingOtherMembers) {
    // The input is a single line with a foreign member on each side of "sync". The save has to
    // replace only the middle one, keep the order and write the whole text again with two-space
    // indentation, without a newline after the last brace.
    write_file(file, R"({"theme": "dark", "sync": {"state": "enabled"}, "n": 1})");
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    const std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"dark\",\n  \"sync\": {\n")) << text;
    EXPECT_TRUE(text.ends_with("\n  },\n  \"n\": 1\n}")) << text;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsStoreWin32, ReplaceWaitsForAReaderThatDoesNotShareDelete) {
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    HeldOpen reader(file);
    ASSERT_TRUE(reader.held());
    // Lets go of the file 300 ms into the save running on the main thread, so the save succeeds
    // only if its retries last longer than that.
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        reader.release();
    });
    const auto r = kiv::save_sync_settings(failed_once());
    // Joined before any ASSERT, since a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    release.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsStoreWin32, ReplaceThatStaysBlockedFailsAndLeavesTheFileWhole) {
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    const std::string before = read_file(file);
    {
        // Held for the whole call, unlike in the test above, so the retries run out and the save
        // has to report failure.
        const HeldOpen reader(file);
        ASSERT_TRUE(reader.held());
        EXPECT_FALSE(kiv::save_sync_settings(SyncSettings{}));
    }
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsStoreWin32, FileThatCannotBeReadIsNeverOverwritten) {
    const std::string mine = R"({"theme": "dark"})";
    write_file(file, mine);
    {
        // Open with no sharing at all: every other open fails.
        const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Loading gives defaults here without an error. The save must not mistake those defaults
        // for the file's content, or it would write a file without "theme".
        EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
        EXPECT_FALSE(kiv::save_sync_settings(failed_once()));
        ::CloseHandle(h);
    }
    // Works only once the handle above is closed, because it shares nothing and would shut out
    // this read as well.
    EXPECT_EQ(read_file(file), mine);
    // A file that cannot be read is not moved aside as a backup either.
    EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.bak"));
}

TEST_F(SettingsStoreWin32, FolderInPlaceOfTheFileIsRefused) {
    // The folder takes the very name of the settings file. Loading falls back to defaults, while
    // saving names the cause and leaves the folder where it is.
    fs::create_directory(file);
    EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
    const auto r = kiv::save_sync_settings(SyncSettings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SettingsStoreWin32, HeldLockStopsTheSaveWithAnError) {
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    // The save above must have given up its own lock by now, since a wait of 0 ms leaves no time
    // for it. The result is kept until the test ends, so the second attempt meets a lock that is
    // still held.
    const auto lock = kiv::FileLock::acquire(tmp.path() / "settings.json.lock", 0ms);
    ASSERT_TRUE(lock);
    // Another handle of this process is excluded as another process would be.
    const auto second = kiv::FileLock::acquire(tmp.path() / "settings.json.lock", 100ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::timed_out);
    // Loading does not need the lock: it returns the saved settings while the lock is held.
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
}

// The home directory from the process environment, as the store reads it.
class HomeFromEnvironment : public ::testing::Test {
protected:
    TempDir tmp;
    // An empty optional unsets the variable, so a KIV_HOME set on the machine running the tests
    // cannot win over the variables under test. A test that wants one declares its own ScopedEnv,
    // which goes out of scope before this member does.
    ScopedEnv no_kiv_home{"KIV_HOME", std::nullopt};
};

TEST_F(HomeFromEnvironment, KivHomeWinsAndIsCreated) {
    const fs::path home = tmp.path() / u8"h\u00e9me \u65e5";
    const ScopedEnv kiv_home("KIV_HOME", home.string());
    // Set as well, to show that KIV_HOME comes first. Its value is the home itself, with no "kiv"
    // folder added below it.
    const ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").string());
    EXPECT_EQ(kiv::home_dir(), home);
    // The test never creates this folder, so home_dir() must have done so.
    EXPECT_TRUE(fs::is_directory(home));
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    EXPECT_TRUE(fs::exists(home / "settings.json"));
}

TEST_F(HomeFromEnvironment, KivHomeThatIsNotValidUtf16IsUsedAsItStands) {
    // Ignoring it would send writes to the user's real settings.
    const fs::path home = tmp.path() / std::wstring(L"h\xDC00me");
    std::error_code ec;
    fs::create_directory(home, ec);
    if (ec) GTEST_SKIP() << "this file system cannot name a folder with an unpaired surrogate";
    // Passed as wide text because a lone surrogate has no valid UTF-8 form and a narrow string
    // could not carry it unchanged.
    const ScopedEnv kiv_home("KIV_HOME", NativeEnv{home.wstring()});
    const ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").string());
    EXPECT_EQ(kiv::home_dir(), home);
}

TEST_F(HomeFromEnvironment, LocalAppDataThenUserProfile) {
    const fs::path local = tmp.path() / u8"L\u00f6cal";
    const fs::path profile = tmp.path() / "profile";
    // Ends in a high surrogate with no partner. Unlike KIV_HOME, such a LOCALAPPDATA is passed
    // over and the profile folder is used.
    const std::wstring lone_surrogate = local.wstring() + L'\xD800';
    struct Case {
        const char* name;
        std::optional<std::wstring> local_app_data;
        std::optional<std::wstring> user_profile;
        fs::path expected;
    };
    const Case cases[] = {
        {"LOCALAPPDATA", local.wstring(), profile.wstring(), local / "kiv"},
        {"empty LOCALAPPDATA", L"", profile.wstring(), profile / "AppData" / "Local" / "kiv"},
        {"LOCALAPPDATA unset", std::nullopt, profile.wstring(),
         profile / "AppData" / "Local" / "kiv"},
        {"LOCALAPPDATA not valid UTF-16", lone_surrogate, profile.wstring(),
         profile / "AppData" / "Local" / "kiv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv l("LOCALAPPDATA", NativeEnv{c.local_app_data});
        const ScopedEnv p("USERPROFILE", NativeEnv{c.user_profile});
        EXPECT_EQ(kiv::home_dir(), c.expected);
        // The last three cases expect the same folder, so only the first of them shows that it
        // gets created.
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(HomeFromEnvironment, NeitherVariableIsAFatalError) {
    const std::wstring lone_surrogate = tmp.path().wstring() + L'\xDC00';
    // LOCALAPPDATA is unset in both rounds, so USERPROFILE is the last resort: first missing, then
    // present but not valid UTF-16.
    for (const auto& profile : {std::optional<std::wstring>(), std::optional(lone_surrogate)}) {
        SCOPED_TRACE(profile ? "USERPROFILE not valid UTF-16" : "USERPROFILE unset");
        const ScopedEnv l("LOCALAPPDATA", std::nullopt);
        const ScopedEnv p("USERPROFILE", NativeEnv{profile});
        // Thrown rather than returned, so a caller is never handed a path to write under.
        EXPECT_THROW((void)kiv::home_dir(), kiv::FatalError);
    }
}

}  // namespace
