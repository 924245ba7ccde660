#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "fatal_error.hpp"
#include "file_lock/file_lock.hpp"
#include "settings_store/settings_store.hpp"
#include "common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kiv::SyncSettings;
using kiv::SyncState;
using kiv::testing::read_file;
using kiv::testing::ScopedEnv;
using kiv::testing::write_file;

}  // namespace

namespace kiv {
// Readable failures: a record shows as its JSON form.
void PrintTo(const SyncSettings& s, std::ostream* os) { *os << sync_settings_to_json(s).dump(); }
}  // namespace kiv

namespace {

// The whole file a save writes for the default record with no other members.
constexpr std::string_view fresh_file =
    "{\n"
    "  \"sync\": {\n"
    "    \"state\": \"unset\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

// Every test gets its own home directory through KIV_HOME.
class SettingsStore : public ::testing::Test {
protected:
    kiv::test::TempDir tmp;
    ScopedEnv home{"KIV_HOME", tmp.path().string()};
    fs::path file = tmp.path() / "settings.json";
};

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

SyncSettings failed_once() {
    SyncSettings s;
    s.consecutive_failures = 1;
    s.last_failure_ts = "2026-01-31T23:59:30Z";
    s.last_failure_reason = "nonzero: boom";
    s.next_retry_after_ts = "2026-02-01T00:00:30Z";
    return s;
}

TEST(SyncSettingsJson, AcceptedShapes) {
    SyncSettings declined;
    declined.state = SyncState::Declined;
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    SyncSettings full = failed_once();
    full.state = SyncState::RemindLater;
    full.remote_url = "";
    full.recovered_aborts = 4294967295u;
    const std::pair<const char*, SyncSettings> cases[] = {
        {"{}", {}},
        {"[]", {}},
        {R"({"state": "declined"})", declined},
        {R"({"state": {"declined": null}})", declined},
        {R"(["enabled"])", enabled},
        {R"({"state": "unset", "unknown": [1, 2], "remote_url": null})", {}},
        {R"({"state": "remind-later", "remote_url": "", "consecutive_failures": 1,
             "recovered_aborts": 4294967295, "last_failure_ts": "2026-01-31T23:59:30Z",
             "last_failure_reason": "nonzero: boom", "next_retry_after_ts": "2026-02-01T00:00:30Z"})",
         full},
        {R"(["remind-later", "", null, null, null, 1, 4294967295, "2026-01-31T23:59:30Z",
             "nonzero: boom", "2026-02-01T00:00:30Z"])",
         full},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto r = kiv::sync_settings_from_json(json::parse(text));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

TEST(SyncSettingsJson, RejectedShapesInvalidateTheWholeValue) {
    const char* cases[] = {
        "null", "true", "1", "\"enabled\"",
        R"({"state": "Enabled"})",
        R"({"state": null})",
        R"({"state": "sometimes"})",
        R"({"state": {"declined": 1}})",
        R"({"state": {"declined": null, "enabled": null}})",
        R"({"remote_url": "x", "consecutive_failures": -1})",
        R"({"consecutive_failures": 4294967296})",
        R"({"consecutive_failures": 2.0})",
        R"({"consecutive_failures": 1e1})",
        R"({"consecutive_failures": "3"})",
        R"({"consecutive_failures": null})",
        R"({"remote_url": 5})",
        R"({"last_failure_reason": false})",
        R"(["unset", null, null, null, null, 0, 0, null, null, null, null])",
        R"([1])",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kiv::sync_settings_from_json(json::parse(text)));
    }
}

TEST(SyncSettingsJson, WritesTheTenMembersInOrder) {
    const json j = kiv::sync_settings_to_json(SyncSettings{});
    EXPECT_EQ(j.dump(), R"({"state":"unset","remote_url":null,"last_prompted_ts":null,)"
                        R"("remind_after_ts":null,"acked_ts":null,"consecutive_failures":0,)"
                        R"("recovered_aborts":0,"last_failure_ts":null,"last_failure_reason":null,)"
                        R"("next_retry_after_ts":null})");
    SyncSettings empty_reason;
    empty_reason.last_failure_reason = "";
    EXPECT_EQ(kiv::sync_settings_to_json(empty_reason)["last_failure_reason"], "");
    for (const auto state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                             SyncState::RemindLater, SyncState::Failing})
        EXPECT_EQ(kiv::sync_state_from_text(kiv::to_text(state)), state);
}

TEST_F(SettingsStore, FreshSaveWritesTheFourteenLineFile) {
    EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(fs::exists(file));  // a load never writes
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read_file(file), fresh_file);
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read_file(file), fresh_file);
}

TEST_F(SettingsStore, RoundTripsTextThatNeedsEscaping) {
    SyncSettings s = failed_once();
    s.last_failure_reason = "nonzero: line\n\"quoted\"\t\x1f/ caf\xC3\xA9";
    ASSERT_TRUE(kiv::save_sync_settings(s));
    const std::string text = read_file(file);
    EXPECT_NE(text.find(R"("nonzero: line\n\"quoted\"\t\u001f/ caf)" "\xC3\xA9" "\""),
              std::string::npos)
        << text;
    EXPECT_EQ(kiv::load_sync_settings(), s);
}

TEST_F(SettingsStore, KeepsOtherMembersInTheirOrder) {
    write_file(file, R"({"theme": "dark", "sync": {"state": "enabled", "extra": 1}, "n": 1.50, "e": {}, "a": []})");
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    const std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"dark\",\n  \"sync\": {\n    \"state\": \"unset\",")) << text;
    EXPECT_TRUE(text.ends_with("\n  },\n  \"n\": 1.5,\n  \"e\": {},\n  \"a\": []\n}")) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos);

    write_file(file, R"({"editor": {"tabs": 4}})");
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"editor\": {\n    \"tabs\": 4\n  },\n  \"sync\": {\n"));

    // A repeated name keeps its first place and its last value.
    write_file(file, R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"a\": 3,\n  \"b\": 2,\n  \"sync\": {\n")) << read_file(file);
}

TEST_F(SettingsStore, UnusableFilesLoadAsDefaults) {
    std::string deep_ok = std::string(125, '[') + "{}" + std::string(125, ']');  // 127 levels in all
    std::string too_deep = std::string(126, '[') + "{}" + std::string(126, ']');  // 128
    const std::string cases[] = {
        "[1, 2]", "{not json", "\xEF\xBB\xBF{\"sync\": {\"state\": \"enabled\"}}",
        "{\"sync\": {\"state\": \"enabled\"},}", "// note\n{\"sync\": {\"state\": \"enabled\"}}",
        "{\"sync\": {\"state\": \"enabled\"}} x", "{\"sync\": null}", "{\"sync\": {\"state\": \"Enabled\"}}",
        "{\"sync\": {\"remote_url\": \"\xFF\"}}", "{\"sync\": {\"state\": \"enabled\"}, \"d\": " + too_deep + "}",
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        write_file(file, text);
        EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
    }
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    write_file(file, "{\"sync\": {\"state\": \"enabled\"}, \"d\": " + deep_ok + "}");
    EXPECT_EQ(kiv::load_sync_settings(), enabled);
    // The last of duplicate members wins.
    write_file(file, R"({"sync": {"state": "declined"}, "sync": {"state": "enabled", "state": "enabled"}})");
    EXPECT_EQ(kiv::load_sync_settings(), enabled);
}

TEST_F(SettingsStore, CorruptFileIsReplacedButKeptBesideIt) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "{\"theme\": \"dark\", oops",
        // The reader stops at a NUL byte as if the input ended there.
        "{\"sync\": {\"state\": \"enabled\"}, \"keep\": 1}\0 trailing"s,
        "{\"sync\": {\"state\": \"enabled\"}, \"keep\": \"a\0b\"}"s,
    };
    for (const auto& corrupt : cases) {
        SCOPED_TRACE(corrupt);
        write_file(file, corrupt);
        EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
        ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
        EXPECT_EQ(read_file(file), fresh_file);
        EXPECT_EQ(read_file(tmp.path() / "settings.json.bak"), corrupt);
    }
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

TEST_F(SettingsStore, OversizedFileLoadsAsDefaultsAndIsMovedAsideWhole) {
    const std::string head = R"({"sync": {"state": "enabled"}, "pad": ")";
    const auto of_size = [&](std::size_t n) {
        return head + std::string(n - head.size() - 2, 'x') + "\"}";
    };
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    write_file(file, of_size(kiv::max_settings_file_size));
    EXPECT_EQ(kiv::load_sync_settings(), enabled);

    const std::string big = of_size(kiv::max_settings_file_size + 1);
    write_file(file, big);
    EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    EXPECT_TRUE(read_file(tmp.path() / "settings.json.bak") == big);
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

TEST_F(SettingsStore, UpdateChangesOnlyWhatItTouches) {
    write_file(file, R"({"theme": "dark", "sync": {"state": "enabled", "consecutive_failures": 2}})");
    ASSERT_TRUE(kiv::update_sync_settings([](SyncSettings& s) {
        EXPECT_EQ(s.state, SyncState::Enabled);
        s.remote_url = "u";
    }));
    SyncSettings expected;
    expected.state = SyncState::Enabled;
    expected.consecutive_failures = 2;
    expected.remote_url = "u";
    EXPECT_EQ(kiv::load_sync_settings(), expected);
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"theme\": \"dark\",\n  \"sync\"")) << read_file(file);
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
}

TEST_F(SettingsStore, EveryCallResolvesKivHomeAfresh) {
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    const kiv::test::TempDir other;
    {
        const ScopedEnv moved("KIV_HOME", (other.path() / "a" / "b").string());
        EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
        EXPECT_TRUE(fs::is_directory(other.path() / "a" / "b"));  // created, "kiv" not appended
    }
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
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

TEST(HomeDir, UncreatableKivHomeIsAFatalError) {
    const kiv::test::TempDir tmp;
    write_file(tmp.path() / "file", "x");
    const ScopedEnv home("KIV_HOME", (tmp.path() / "file" / "below").string());
    try {
        (void)kiv::home_dir();
        FAIL() << "no error";
    } catch (const kiv::FatalError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create KIV_HOME directory: ")) << e.what();
    }
}

using Env = std::map<std::string, std::string, std::less<>>;

kiv::EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
}

TEST(DefaultHomeDir, WindowsResolution) {
    const std::pair<Env, fs::path> cases[] = {
        {{{"LOCALAPPDATA", "L"}, {"USERPROFILE", "U"}}, fs::path("L") / "kiv"},
        {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "kiv"},
        {{{"LOCALAPPDATA", "\xFF"}, {"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "kiv"},
        {{{"USERPROFILE", ""}}, fs::path("AppData") / "Local" / "kiv"},
    };
    for (const auto& [env, expected] : cases) {
        SCOPED_TRACE(expected.string());
        EXPECT_EQ(kiv::windows_default_home_dir(lookup(env)), expected);
    }
    for (const Env& env : {Env{}, Env{{"LOCALAPPDATA", ""}, {"USERPROFILE", "\xFF"}}}) {
        try {
            (void)kiv::windows_default_home_dir(lookup(env));
            ADD_FAILURE() << "no error";
        } catch (const kiv::FatalError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(
                "LOCALAPPDATA or USERPROFILE must be set on Windows: "));
        }
    }
}

TEST(DefaultHomeDir, XdgResolution) {
    EXPECT_EQ(kiv::xdg_default_home_dir(lookup({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
              fs::path("/x/kiv"));
    EXPECT_EQ(kiv::xdg_default_home_dir(lookup({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
              fs::path("/h/.config/kiv"));
    EXPECT_THROW((void)kiv::xdg_default_home_dir(lookup({{"HOME", ""}})), kiv::FatalError);
}

}  // namespace
