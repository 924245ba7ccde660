// The person's preferences in settings.json: read where the person wrote
// them, the default wherever they did not (or wrote something kiv cannot
// read), and saved without losing kiv's records beside them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <kiv/settings_store/preferences.hpp>
#include <kiv/settings_store/settings_store.hpp>

#include "common/test_support.hpp"
#include "unit/home_fixtures.hpp"

namespace {

using namespace kiv::test;

using Preferences = SettingsStore;

TEST_F(Preferences, NotificationsAreOnUnlessThePersonWroteFalse) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        bool notifications;
    };
    const Case cases[] = {
        {"no file", nullptr, true},
        {"a file without the member", R"({"sync": {"state": "enabled"}})", true},
        {"turned off", R"({"notifications": false})", false},
        {"turned on", R"({"notifications": true})", true},
        {"a text, not a choice", R"({"notifications": "no"})", true},
        {"a number, not a choice", R"({"notifications": 0})", true},
        {"a file that is no JSON", R"({"notifications": false)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.text != nullptr) write_file(file, c.text);
        EXPECT_EQ(kiv::load_preferences().notifications, c.notifications);
    }
}

TEST_F(Preferences, ASaveKeepsTheRecordsBesideIt) {
    ASSERT_TRUE(kiv::save_sync_settings(failed_once()));
    ASSERT_TRUE(kiv::save_preferences({.notifications = false}));
    EXPECT_FALSE(kiv::load_preferences().notifications);
    EXPECT_EQ(kiv::load_sync_settings(), failed_once());
    ASSERT_TRUE(kiv::save_preferences({.notifications = true}));
    EXPECT_TRUE(kiv::load_preferences().notifications);
    EXPECT_EQ(nlohmann::json::parse(read_file(file))["notifications"], true);
}

}  // namespace
