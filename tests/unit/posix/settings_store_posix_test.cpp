// The settings store on POSIX: files that are no regular file, links and
// permission bits, and what separate processes do at once: concurrent
// updates, a held lock, and a save killed half way.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include <kiv/fatal_error.hpp>
#include "file_lock/file_lock.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "common/test_support.hpp"
#include "unit/home_fixtures.hpp"
#include "unit/printers.hpp"
#include <kiv/settings_store/settings_json.hpp>
#include "settings_store/store_internal.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kiv::SyncSettings;
using kiv::SyncState;
using namespace kiv::test;

// Forks a child that runs `f` and exits with its result; nothing else of the
// test runs there, and an exception counts as a failure.
pid_t start_child(const std::function<int()>& f) {
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 99;
        try {
            code = f();
        } catch (...) {
        }
        ::_exit(code);
    }
    return child;
}

// The child's exit code, or nothing when it died of a signal or was still
// running at `deadline` (it is then killed): a call that hangs fails its test
// instead of blocking the suite.
std::optional<int> exit_code_by(pid_t child, std::chrono::steady_clock::time_point deadline) {
    if (child < 0) return std::nullopt;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// `f` in a child, given a generous `limit`; its exit code as exit_code_by.
std::optional<int> in_child_within(std::chrono::seconds limit, const std::function<int()>& f) {
    return exit_code_by(start_child(f), std::chrono::steady_clock::now() + limit);
}

// Whether `f` succeeds as an unprivileged user; as root, it runs in a child
// that gives up root first, since root reads and writes every file.
bool as_unprivileged(const std::function<bool()>& f) {
    if (::geteuid() != 0) return f();
    return in_child_within(std::chrono::seconds(60), [&] {
               constexpr uid_t nobody = 65534;
               if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
               return f() ? 0 : 1;
           }) == 0;
}

// Loads and saves run in a child with a deadline, so that one that blocks on
// the file fails here rather than hanging the suite.
TEST_F(SettingsStore, PathsThatAreNoRegularFileNeverHangAndAreNeverReplaced) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"folder", [&] { fs::create_directory(file); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"link to a FIFO", [&] {
             ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
             fs::create_symlink("fifo", file);
         }},
        {"link to itself", [&] { fs::create_symlink("settings.json", file); }},
    };
    constexpr std::chrono::seconds limit{10};
    const auto loads_defaults = [] { return kiv::load_sync_settings() == SyncSettings{} ? 0 : 1; };
    const auto save_fails = [] { return kiv::save_sync_settings(failed_once()) ? 1 : 0; };
    const auto update_fails = [] { return kiv::update_sync_settings([](SyncSettings&) {}) ? 1 : 0; };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        make();
        const auto type = fs::symlink_status(file).type();
        EXPECT_EQ(in_child_within(limit, loads_defaults), 0);
        EXPECT_EQ(in_child_within(limit, save_fails), 0);
        EXPECT_EQ(in_child_within(limit, update_fails), 0);
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.bak"));
        fs::remove(file);
        fs::remove(tmp.path() / "fifo");
    }
}

// Each member's name is checked against those before it; a file of the
// largest size made of short members must still load in seconds, not minutes.
TEST_F(SettingsStore, FileOfManyMembersLoadsPromptly) {
    std::string text = "{";
    for (int i = 0; text.size() < kiv::max_settings_file_size - 100; ++i)
        text.append("\"").append(std::to_string(i)).append("\": 0, ");
    text += R"("sync": {"state": "enabled"}})";
    write_file(file, text);
    EXPECT_EQ(in_child_within(std::chrono::seconds(60),
                              [] { return kiv::load_sync_settings().state == SyncState::Enabled ? 0 : 1; }),
              0);
}

TEST_F(SettingsStore, SaveThroughADanglingLinkWritesWhereItPoints) {
    fs::create_directory(tmp.path() / "sub");
    // A relative target is taken from the folder of the link that holds it.
    fs::create_symlink("last.json", tmp.path() / "sub" / "next");
    const std::pair<fs::path, fs::path> cases[] = {
        {tmp.path() / "elsewhere.json", tmp.path() / "elsewhere.json"},
        {"real.json", tmp.path() / "real.json"},
        {"sub/real.json", tmp.path() / "sub" / "real.json"},
        {"sub/next", tmp.path() / "sub" / "last.json"},
    };
    for (const auto& [target, lands] : cases) {
        SCOPED_TRACE(target.string());
        fs::create_symlink(target, file);
        ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lands)));
        EXPECT_EQ(kiv::load_sync_settings(), failed_once());
        fs::remove(file);
        fs::remove(lands);
    }
    // No folders are made for a target that has none.
    fs::create_symlink("missing/real.json", file);
    EXPECT_FALSE(kiv::save_sync_settings(failed_once()));
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
    EXPECT_TRUE(fs::is_symlink(file));
}

// Processes, not threads: the lock must hold between separate programs.
TEST_F(SettingsStore, ConcurrentUpdatesFromProcessesLoseNothing) {
    constexpr int counters = 4;
    constexpr int rounds = 150;
    write_file(file, R"({"theme": "dark"})");
    // On a loaded machine a writer may wait out the lock's bound; it is told
    // so (nothing is lost silently) and tries again, as a caller would.
    const auto update = [](const std::function<void(SyncSettings&)>& change) {
        for (;;) {
            const auto r = kiv::update_sync_settings(change);
            if (r) return true;
            if (r.error() != std::errc::timed_out) return false;
        }
    };
    std::vector<pid_t> children;
    for (int c = 0; c < counters; ++c) {
        children.push_back(start_child([&] {
            for (int i = 0; i < rounds; ++i)
                if (!update([](SyncSettings& s) { ++s.recovered_aborts; })) return 1;
            return 0;
        }));
    }
    // A writer of another member, whose every write must survive the counters'.
    children.push_back(start_child([&] {
        for (int i = 1; i <= rounds; ++i)
            if (!update([i](SyncSettings& s) { s.remote_url = std::to_string(i); })) return 1;
        return 0;
    }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (const pid_t child : children) EXPECT_EQ(exit_code_by(child, deadline), 0);
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, std::uint32_t{counters * rounds});
    EXPECT_EQ(s.remote_url, std::to_string(rounds));
    EXPECT_EQ(json::parse(read_file(file))["theme"], "dark");
}

TEST_F(SettingsStore, HeldLockStopsTheSaveWithAnErrorButNotTheLoad) {
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    const std::string before = read_file(file);
    const auto lock =
        kiv::FileLock::acquire(tmp.path() / "settings.json.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(lock);
    EXPECT_EQ(in_child_within(std::chrono::seconds(30),
                              [] { return kiv::load_sync_settings() == failed_once() ? 0 : 1; }),
              0);
    EXPECT_EQ(in_child_within(std::chrono::seconds(60), [] {
                  const auto r = kiv::save_sync_settings(SyncSettings{});
                  return !r && r.error() == std::errc::timed_out ? 0 : 1;
              }),
              0);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(SettingsStore, SavesUnlockedWhenNoLockFileCanBeMade) {
    // A folder where the lock file belongs: no lock file can be opened there.
    fs::create_directory(tmp.path() / "settings.json.lock");
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    fs::remove(tmp.path() / "settings.json.lock");
    fs::remove(file);

    // A read-only home whose settings file is a link to a writable folder.
    const fs::path writable = tmp.path() / "writable";
    fs::create_directory(writable);
    write_file(writable / "settings.json", "{}");
    fs::permissions(writable, fs::perms::all);
    fs::permissions(writable / "settings.json", fs::perms::all);
    fs::create_symlink(writable / "settings.json", file);
    constexpr auto read_only = fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(tmp.path(), read_only);
    EXPECT_TRUE(as_unprivileged([] { return kiv::save_sync_settings(failed_once()).has_value(); }));
    fs::permissions(tmp.path(), fs::perms::owner_all);
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.lock"));
}

TEST_F(SettingsStore, UnreadableFileIsNeverOverwritten) {
    const std::string mine = R"({"theme": "dark"})";
    write_file(file, mine);
    fs::permissions(file, fs::perms::none);
    // The folder is open to all, so only the read can stop the save.
    fs::permissions(tmp.path(), fs::perms::all);
    EXPECT_TRUE(as_unprivileged([] { return !kiv::save_sync_settings(SyncSettings{}); }));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(file), mine);
    EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.bak"));
}

TEST_F(SettingsStore, SaveKeepsPermissionBitsAndLinks) {
    const fs::path real = tmp.path() / "real.json";
    write_file(real, R"({"theme": "dark"})");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, file);
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_TRUE(read_file(real).starts_with("{\n  \"theme\": \"dark\",\n  \"sync\""));
    EXPECT_EQ(fs::status(real).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Every save replaces the file by a rename, so a new inode means a new write.
TEST_F(SettingsStore, SaveOfTheSameRecordWritesNothing) {
    const auto inode = [&] {
        struct stat st{};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    SyncSettings s;
    s.consecutive_failures = 1;
    ASSERT_TRUE(kiv::save_sync_settings(s));
    const ino_t first = inode();
    ASSERT_TRUE(kiv::save_sync_settings(s));
    EXPECT_EQ(inode(), first);
    s.consecutive_failures = 2;
    ASSERT_TRUE(kiv::save_sync_settings(s));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(kiv::load_sync_settings(), s);
}

TEST_F(SettingsStore, CrashMidSaveLeavesTheOldOrTheNewFileWhole) {
    const std::string big(1 << 20, 'v');
    write_file(file, "{\"keep\": \"" + big + "\"}");
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SyncSettings s;
            for (std::uint32_t i = 0;; ++i) {
                s.consecutive_failures = i;
                (void)kiv::save_sync_settings(s);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const json root = json::parse(read_file(file));  // throws if torn
        EXPECT_EQ(root["keep"], big);
    }
    // A killed save may leave its temporary file; the next save clears them.
    write_file(tmp.path() / ".settings.json.Ab12Cd", "left by a killed save");
    SyncSettings s;
    s.recovered_aborts = 7;
    ASSERT_TRUE(kiv::save_sync_settings(s));
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".settings.json."))
            << entry.path();
}

TEST(HomeDir, KivHomeIsUsedAsItStandsWhateverItsBytes) {
    const kiv::test::TempDir tmp;
    const fs::path odd = tmp.path() / "caf\xE9-not-utf8";
    const ScopedEnv home("KIV_HOME", odd.string());
    EXPECT_EQ(kiv::home_dir(), odd);
    EXPECT_TRUE(fs::is_directory(odd));
}

TEST(HomeDir, EmptyKivHomeFallsBackToTheDefault) {
    const kiv::test::TempDir tmp;
    const ScopedEnv home("KIV_HOME", "");
    const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    const ScopedEnv user_home("HOME", tmp.path().string());
    EXPECT_EQ(kiv::home_dir(), tmp.path() / ".config" / "kiv");
    EXPECT_TRUE(fs::is_directory(tmp.path() / ".config" / "kiv"));
}

// Under umask 000 a folder or file made with the usual modes is open to
// every user of the machine; what the home holds (worktree paths, the last
// failures) is the person's own, and another user could replace it.
TEST(HomeDir, TheHomeIsTheOwnersAloneAndSoIsWhatItHoldsWhateverTheUmask) {
    const kiv::test::TempDir tmp;
    const fs::path home = tmp.path() / "state" / "kiv";
    const ScopedEnv kiv_home("KIV_HOME", home.string());
    const mode_t before = ::umask(0);
    const auto saved = kiv::save_sync_settings(failed_once());
    (void)kiv::update_sync_settings([](SyncSettings& s) { s.consecutive_failures = 2; });
    ::umask(before);
    ASSERT_TRUE(saved);
    const auto mode_of = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "state"), 0700u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(home)) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(mode_of(entry.path()), 0600u);
        ++files;
    }
    EXPECT_GE(files, 2u);  // settings.json and its lock, at least
}

// "/x" is absolute on POSIX alone, where this resolution applies.
TEST(DefaultHomeDir, XdgResolution) {
    EXPECT_EQ(kiv::xdg_default_home_dir(lookup({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
              fs::path("/x/kiv"));
    EXPECT_EQ(kiv::xdg_default_home_dir(lookup({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
              fs::path("/h/.config/kiv"));
    EXPECT_THROW((void)kiv::xdg_default_home_dir(lookup({{"HOME", ""}})), kiv::FatalError);
}

}  // namespace
