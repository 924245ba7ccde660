// The person's preferences as members of settings.json's top-level object.
#include <kiv/settings_store/preferences.hpp>

#include <kiv/settings_store/settings_store.hpp>

#include "settings_store/settings_root.hpp"
#include "settings_store/store_internal.hpp"

namespace kiv {
namespace {

constexpr const char* notifications_member = "notifications";

}  // namespace

Preferences load_preferences() {
    Preferences p;
    const auto root = read_settings_root(home_dir_unmade() / "settings.json");
    if (!root) return p;
    // A hand-edited "no" or 0 is no choice kiv can read: the default stands.
    if (const auto it = root->find(notifications_member); it != root->end() && it->is_boolean())
        p.notifications = it->get<bool>();
    return p;
}

std::expected<void, std::error_code> save_preferences(const Preferences& preferences) {
    return update_settings_file(settings_path(), [&](nlohmann::ordered_json& root) {
        root[notifications_member] = preferences.notifications;
    });
}

}  // namespace kiv
