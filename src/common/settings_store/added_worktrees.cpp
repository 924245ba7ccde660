// The worktrees a person added for `kiv watch --all`, as the member
// "added_worktrees" of settings.json: a list of their tops' paths as UTF-8
// text, in the order added, changed through the store's locked, atomic
// rewrite of the file, which keeps every other member.
#include <algorithm>
#include <string>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/text/text.hpp>

#include "settings_store/settings_root.hpp"
#include "settings_store/store_internal.hpp"

namespace kiv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view added_member = "added_worktrees";

std::string path_utf8(const fs::path& p) {
    const std::u8string text = p.u8string();
    return {text.begin(), text.end()};
}

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The list's texts; anything else in it (a number, a hand-edited object)
// is no path and is left out.
std::vector<std::string> listed(const json& root) {
    std::vector<std::string> texts;
    const auto it = root.find(added_member);
    if (it == root.end() || !it->is_array()) return texts;
    for (const auto& v : *it)
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) texts.push_back(v.get<std::string>());
    return texts;
}

std::expected<bool, std::error_code> change_list(const fs::path& top, bool add) {
    const std::string text = path_utf8(top);
    // JSON holds text: a path whose bytes are no UTF-8 cannot be kept as it is.
    if (!is_valid_utf8(text) || text.empty()) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    bool changed = false;
    const auto updated = update_settings_file(settings_path(), [&](json& root) {
        std::vector<std::string> texts = listed(root);
        const auto it = std::find(texts.begin(), texts.end(), text);
        changed = add ? it == texts.end() : it != texts.end();
        if (add && changed) texts.push_back(text);
        if (!add && changed) texts.erase(it);
        root[std::string(added_member)] = texts;
    });
    if (!updated) return std::unexpected(updated.error());
    return changed;
}

}  // namespace

std::vector<fs::path> load_added_worktrees() {
    std::vector<fs::path> tops;
    if (const auto root = read_settings_root(home_dir_unmade() / "settings.json"))
        for (const auto& text : listed(*root)) tops.push_back(utf8_path(text));
    return tops;
}

std::expected<bool, std::error_code> add_worktree(const fs::path& top) { return change_list(top, true); }

std::expected<bool, std::error_code> remove_added_worktree(const fs::path& top) {
    return change_list(top, false);
}

}  // namespace kiv
