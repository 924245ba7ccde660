// The settings store on every platform: the record's JSON form, the file a
// save writes and what it keeps of others' members, files that load as
// defaults or are moved aside, and where the home directory is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <kiv/fatal_error.hpp>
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

// Each text is parsed and converted, then compared with a whole record, so a member the text
// leaves out must come back at its default. An object is matched by name and ignores unknown
// names. An array is matched by position and may stop early: ["enabled"] sets the state and
// nothing else. The state itself may be a text or an object with that text as its one key and null
// as its value.
TEST(SyncSettingsJson, AcceptedShapes) {
    SyncSettings declined;
    declined.state = SyncState::Declined;
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    // The fixture record brings the failure count, time, reason and retry time. The three
    // timestamps it leaves unset become the null slots in the array form below.
    SyncSettings full = failed_once();
    full.state = SyncState::RemindLater;
    // An empty text is a value of its own and must not be read as null, which stands for an unset
    // member.
    full.remote_url = "";
    // The largest count accepted, 2^32 - 1. One more is among the rejected shapes in the next
    // test.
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
        // Stops the test before the dereference below, which needs a result that holds a record.
        // The error is streamed only when the check fails.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

// One bad member costs the whole record: {"remote_url": "x", "consecutive_failures": -1} has a
// usable URL and still gives no result. Counts must be written as integers, so 2.0 and 1e1 fail
// although their values are whole, because the parser stores them as floating point. The state
// text is case-sensitive, and its object form takes exactly one key, with null as the value.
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
        // Every text here is valid JSON, as json::parse would otherwise throw and fail the test.
        // The refusal therefore comes from the conversion and not from the parser.
        EXPECT_FALSE(kiv::sync_settings_from_json(json::parse(text)));
    }
}

// A wrong outer shape is reported without a member name; anything else starts with the name of the
// member. Array elements get the same names by position: in the case with "x" in the seventh
// place, the error names recovered_aborts, the seventh member.
TEST(SyncSettingsJson, RejectionNamesTheFirstMemberAtFault) {
    // `kiv status` shows these texts after "\"sync\": " when a file is unusable.
    const std::pair<const char*, const char*> cases[] = {
        {"null", "expected an object or an array"},
        {"\"enabled\"", "expected an object or an array"},
        {R"(["unset", null, null, null, null, 0, 0, null, null, null, null])",
         "array of more than ten elements"},
        {R"({"state": "Enabled"})", "state: expected one of the five state texts"},
        {R"([1])", "state: expected one of the five state texts"},
        {R"({"remote_url": 5})", "remote_url: expected a string or null"},
        {R"({"acked_ts": []})", "acked_ts: expected a string or null"},
        {R"({"consecutive_failures": -1})",
         "consecutive_failures: expected an integer from 0 to 4294967295"},
        {R"({"recovered_aborts": 1.0})",
         "recovered_aborts: expected an integer from 0 to 4294967295"},
        {R"({"next_retry_after_ts": false})", "next_retry_after_ts: expected a string or null"},
        // Members are looked at in the record's order, not the text's.
        {R"({"last_failure_reason": 1, "remote_url": 2})", "remote_url: expected a string or null"},
        {R"(["unset", null, null, null, null, 0, "x"])",
         "recovered_aborts: expected an integer from 0 to 4294967295"},
        {R"(["unset", null, null, null, null, 0, 0, null, 7])",
         "last_failure_reason: expected a string or null"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto r = kiv::sync_settings_from_json(json::parse(text));
        // The error may be read only from a failed result, so an accepted text has to end the test
        // here.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
}

TEST(SyncSettingsJson, EveryMemberRoundTripsInBothShapes) {
    // Every member gets a value that differs from its default and from the other members' values.
    // Two members swapped, or one dropped, in either direction would then break the comparison.
    SyncSettings s;
    s.state = SyncState::Failing;
    s.remote_url = "url";
    s.last_prompted_ts = "prompted";
    s.remind_after_ts = "remind";
    s.acked_ts = "acked";
    s.consecutive_failures = 7;
    s.recovered_aborts = 8;
    s.last_failure_ts = "failed";
    s.last_failure_reason = "reason";
    s.next_retry_after_ts = "retry";
    const json object = kiv::sync_settings_to_json(s);
    EXPECT_EQ(kiv::sync_settings_from_json(object), s);
    json array = json::array();
    // Builds the array form from the object's values. This works because ordered_json iterates in
    // insertion order, so the values arrive in the record's order; a JSON type that sorts its keys
    // would put them in the wrong slots.
    for (const auto& member : object.items()) array.push_back(member.value());
    EXPECT_EQ(kiv::sync_settings_from_json(array), s);
}

TEST(SyncSettingsJson, WritesTheTenMembersInOrder) {
    // dump() without an indent gives one compact line, so the comparison covers names, order and
    // defaults at once. Unset texts are written as null and not left out.
    const json j = kiv::sync_settings_to_json(SyncSettings{});
    EXPECT_EQ(j.dump(), R"({"state":"unset","remote_url":null,"last_prompted_ts":null,)"
                        R"("remind_after_ts":null,"acked_ts":null,"consecutive_failures":0,)"
                        R"("recovered_aborts":0,"last_failure_ts":null,"last_failure_reason":null,)"
                        R"("next_retry_after_ts":null})");
    SyncSettings empty_reason;
    empty_reason.last_failure_reason = "";
    // The writing side of the same distinction: an empty reason stays "" and does not turn into
    // null.
    EXPECT_EQ(kiv::sync_settings_to_json(empty_reason)["last_failure_reason"], "");
    // Each state must survive the trip to its text and back, so a new state needs both directions
    // and a place in this list.
    for (const auto state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                             SyncState::RemindLater, SyncState::Failing})
        EXPECT_EQ(kiv::sync_state_from_text(kiv::to_text(state)), state);
}

TEST_F(SettingsStore, FreshSaveWritesTheFourteenLineFile) {
    EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(fs::exists(file));  // a load never writes
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read_file(file), fresh_file);
    // The second save finds a file that already has a "sync" member. It must replace that member
    // and give the same bytes, with no second copy and no drift in the layout.
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read_file(file), fresh_file);
}

TEST_F(SettingsStore, RoundTripsTextThatNeedsEscaping) {
    SyncSettings s = failed_once();
    // Mixes what JSON must escape (newline, quotes, tab, the control character 0x1f) with what may
    // stand as it is (the slash and a two-byte UTF-8 letter).
    s.last_failure_reason = "nonzero: line\n\"quoted\"\t\x1f/ caf\xC3\xA9";
    ASSERT_TRUE(kiv::save_sync_settings(s));
    const std::string text = read_file(file);
    // In the raw part of this literal the backslashes are the characters expected in the file. The
    // UTF-8 bytes need an ordinary literal beside it, as a raw one would not turn \xC3 into a
    // byte.
    EXPECT_NE(text.find(R"("nonzero: line\n\"quoted\"\t\u001f/ caf)" "\xC3\xA9" "\""),
              std::string::npos)
        << text;
    EXPECT_EQ(kiv::load_sync_settings(), s);
}

TEST_F(SettingsStore, KeepsOtherMembersInTheirOrder) {
    // "sync" stands between other members to show that it is replaced in place. Its own unknown
    // member "extra" is lost, because the new record replaces the whole value. Other members keep
    // their value but not their spelling: 1.50 comes back as 1.5.
    write_file(file, R"({"theme": "dark", "sync": {"state": "enabled", "extra": 1}, "n": 1.50, "e": {}, "a": []})");
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    const std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"dark\",\n  \"sync\": {\n    \"state\": \"unset\",")) << text;
    EXPECT_TRUE(text.ends_with("\n  },\n  \"n\": 1.5,\n  \"e\": {},\n  \"a\": []\n}")) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos);

    // With no "sync" in the file there is no place to keep, so the new member goes after the
    // existing ones.
    write_file(file, R"({"editor": {"tabs": 4}})");
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"editor\": {\n    \"tabs\": 4\n  },\n  \"sync\": {\n"));

    // A repeated name keeps its first place and its last value.
    write_file(file, R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(kiv::save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"a\": 3,\n  \"b\": 2,\n  \"sync\": {\n")) << read_file(file);
}

TEST_F(SettingsStore, UnusableFilesLoadAsDefaults) {
    // The object inside the brackets and the file's outer object count as one level each: 125 + 1
    // + 1 = 127 still loads, 126 + 1 + 1 = 128 does not.
    std::string deep_ok = std::string(125, '[') + "{}" + std::string(125, ']');  // 127 levels in all
    std::string too_deep = std::string(126, '[') + "{}" + std::string(126, ']');  // 128
    // Most broken texts still contain an "enabled" state, so a reader that forgave the fault or
    // kept what it had read so far would return a record unlike the defaults. One fault anywhere
    // is enough, even the too deep nesting in "d", outside "sync".
    const std::string cases[] = {
        "[1, 2]", "{not json", "\xEF\xBB\xBF{\"sync\": {\"state\": \"enabled\"}}",
        "{\"sync\": {\"state\": \"enabled\"},}", "// note\n{\"sync\": {\"state\": \"enabled\"}}",
        "{\"sync\": {\"state\": \"enabled\"}} x", "{\"sync\": null}", "{\"sync\": {\"state\": \"Enabled\"}}",
        "{\"sync\": {\"remote_url\": \"\xFF\"}}", "{\"sync\": {\"state\": \"enabled\"}, \"d\": " + too_deep + "}",
        "",
    };
    for (const auto& text : cases) {
        // Cuts the trace short, since the deeply nested text would fill the output.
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
    // The s suffix matters for the texts with a NUL byte. Built from a plain literal, the string
    // would end at that byte, and the second case would shrink to a valid file that loads as
    // enabled.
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
        // The backup must hold every byte, including those after a NUL. All rounds share one
        // directory, so from the second round on the save must also replace the backup left by the
        // round before.
        EXPECT_EQ(read_file(tmp.path() / "settings.json.bak"), corrupt);
    }
}

TEST_F(SettingsStore, OversizedFileLoadsAsDefaultsAndIsMovedAsideWhole) {
    const std::string head = R"({"sync": {"state": "enabled"}, "pad": ")";
    // Pads the file to exactly n bytes: the head, the filler and the two closing characters. n
    // must be at least head.size() + 2, or the unsigned subtraction wraps round to a huge length.
    const auto of_size = [&](std::size_t n) {
        return head + std::string(n - head.size() - 2, 'x') + "\"}";
    };
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    // The limit is inclusive: a file of exactly this size loads, and one byte more gives the
    // defaults.
    write_file(file, of_size(kiv::max_settings_file_size));
    EXPECT_EQ(kiv::load_sync_settings(), enabled);

    const std::string big = of_size(kiv::max_settings_file_size + 1);
    write_file(file, big);
    EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
    // Saves a record unlike the defaults, so the load that follows can't pass by falling back to
    // them.
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    // Compares inside EXPECT_TRUE so that a mismatch doesn't print two whole files of this size.
    EXPECT_TRUE(read_file(tmp.path() / "settings.json.bak") == big);
}

TEST_F(SettingsStore, UpdateChangesOnlyWhatItTouches) {
    write_file(file, R"({"theme": "dark", "sync": {"state": "enabled", "consecutive_failures": 2}})");
    // The callback is handed the record as loaded from the file, and what it leaves there is
    // saved. The failure count it doesn't touch must therefore still be 2 afterwards.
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

TEST_F(SettingsStore, EveryCallResolvesKivHomeAfresh) {
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    const kiv::test::TempDir other;
    {
        // Neither "a" nor "b" exists yet, so the whole chain of directories has to be created. The
        // inner scope limits the change: after it, the load must find the first home's record
        // again, which a path remembered from an earlier call would upset.
        const ScopedEnv moved("KIV_HOME", (other.path() / "a" / "b").string());
        EXPECT_EQ(kiv::load_sync_settings(), SyncSettings{});
        EXPECT_TRUE(fs::is_directory(other.path() / "a" / "b"));  // created, "kiv" not appended
    }
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
}

TEST(HomeDir, UncreatableKivHomeIsAFatalError) {
    const kiv::test::TempDir tmp;
    write_file(tmp.path() / "file", "x");
    // A regular file stands where a parent directory is needed, so creation fails on every
    // platform, whatever rights the user has.
    const ScopedEnv home("KIV_HOME", (tmp.path() / "file" / "below").string());
    try {
        (void)kiv::home_dir();
        FAIL() << "no error";
    } catch (const kiv::FatalError& e) {
        // Only the fixed start of the message is compared; the text after the colon is left open.
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create KIV_HOME directory: ")) << e.what();
    }
}

// The variables come from a lookup built on each case's own table, so the Windows rules are tested
// on every platform. An empty or non-UTF-8 LOCALAPPDATA is passed over for USERPROFILE. An empty
// USERPROFILE is accepted, and joining onto it gives the relative path AppData/Local/kiv.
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
    // Neither variable is usable here: both are missing, or one is empty and the other is not
    // UTF-8 (0xFF never occurs in it).
    for (const Env& env : {Env{}, Env{{"LOCALAPPDATA", ""}, {"USERPROFILE", "\xFF"}}}) {
        try {
            (void)kiv::windows_default_home_dir(lookup(env));
            // Records the failure and goes on, so the second environment is still tried; FAIL()
            // would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const kiv::FatalError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(
                "LOCALAPPDATA or USERPROFILE must be set on Windows: "));
        }
    }
}

}  // namespace

// The worktrees added for `kiv watch --all`: each once, in the order added,
// beside every other member, and a file edited by hand loses only what is
// no path.
TEST_F(SettingsStore, AddedWorktreesAreKeptOnceInOrderBesideOtherMembers) {
    EXPECT_TRUE(kiv::load_added_worktrees().empty());
    EXPECT_FALSE(fs::exists(file));
    write_file(file, R"({"theme": "dark", "sync": {"state": "enabled"}})");
    const fs::path notes = "/home/someone/notes";
    // The u8 literal fixes the path's encoding as UTF-8. A narrow literal would be read in the
    // platform's own encoding, which on Windows need not be UTF-8.
    const fs::path cafe = fs::path(u8"/home/someone/caf\u00e9");
    EXPECT_EQ(kiv::add_worktree(notes), true);
    EXPECT_EQ(kiv::add_worktree(cafe), true);
    // The result says whether the list changed: true for a new path, false for one already there,
    // which also keeps its place. Removal below answers in the same way.
    EXPECT_EQ(kiv::add_worktree(notes), false);
    EXPECT_EQ(kiv::load_added_worktrees(), (std::vector<fs::path>{notes, cafe}));
    // The list and the sync record share one file, so adding a path must leave the record as it
    // was.
    EXPECT_EQ(kiv::load_sync_settings().state, SyncState::Enabled);
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"theme\": \"dark\",")) << read_file(file);

    EXPECT_EQ(kiv::remove_added_worktree(notes), true);
    EXPECT_EQ(kiv::remove_added_worktree(notes), false);
    EXPECT_EQ(kiv::load_added_worktrees(), std::vector<fs::path>{cafe});

    // The number, the empty text and the object are skipped one by one, and the two paths around
    // them keep their order. This is milder than "sync", where one bad member discards the whole
    // record.
    write_file(file, R"({"added_worktrees": ["/a", 3, "", {"x": 1}, "/b"]})");
    EXPECT_EQ(kiv::load_added_worktrees(), (std::vector<fs::path>{"/a", "/b"}));
    // A value that is not an array counts as an empty list, even when it is a text that looks like
    // a path. The next add starts a new list, so "/a" is not carried over and "/c" stands alone.
    write_file(file, R"({"added_worktrees": "/a"})");
    EXPECT_TRUE(kiv::load_added_worktrees().empty());
    EXPECT_EQ(kiv::add_worktree("/c"), true);
    EXPECT_EQ(kiv::load_added_worktrees(), std::vector<fs::path>{"/c"});
}
