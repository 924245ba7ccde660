#include <kiv/sync/actions.hpp>

#include <nlohmann/json.hpp>

#include <array>

#include "settings_store/settings_file.hpp"
#include "sync/engine/session.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/repo/git_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view action_name = "kiv-last-action";
constexpr std::array<std::string_view, 3> kind_texts = {"pull", "commit", "push"};
// A record is a few hundred bytes and a commit's file list; anything much
// larger is not one kiv wrote.
constexpr std::size_t max_record_size = std::size_t{1} << 20;

}  // namespace

std::string_view to_text(KivAction::Kind kind) noexcept { return kind_texts[static_cast<std::size_t>(kind)]; }

std::expected<void, std::error_code> record_action(const fs::path& top, KivAction action) {
    const auto file = detail::Session::own_file_of(top, action_name);
    if (!file) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (action.time.empty())
        action.time = now_timestamp();
    json j;
    j["action"] = to_text(action.kind);
    j["branch"] = action.branch;
    j["before"] = action.before;
    j["after"] = action.after;
    j["set_aside"] = action.set_aside ? json(*action.set_aside) : json(nullptr);
    j["files"] = action.files;
    j["time"] = action.time;
    return detail::replace_file(*file, j.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                                detail::default_settings_permissions());
}

std::optional<KivAction> last_action(const fs::path& top) {
    const auto file = detail::Session::own_file_of(top, action_name);
    if (!file) return std::nullopt;
    const auto read = detail::read_settings_file(*file, max_record_size);
    if (!read || read->oversized) return std::nullopt;
    const json j = json::parse(read->text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    KivAction a;
    const auto text = [&](const char* key, std::string& to) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        to = it->get<std::string>();
        return true;
    };
    std::string kind;
    if (!text("action", kind) || !text("branch", a.branch) || !text("before", a.before) ||
        !text("after", a.after) || !text("time", a.time))
        return std::nullopt;
    const auto k = std::find(kind_texts.begin(), kind_texts.end(), kind);
    if (k == kind_texts.end()) return std::nullopt;
    a.kind = static_cast<KivAction::Kind>(k - kind_texts.begin());
    // The ids go to git as arguments: only what a commit id can be.
    if (!detail::is_object_id(a.before) || !detail::is_object_id(a.after) || a.branch.empty()) return std::nullopt;
    if (const auto it = j.find("set_aside"); it != j.end() && it->is_string()) {
        a.set_aside = it->get<std::string>();
        if (!detail::is_object_id(*a.set_aside)) return std::nullopt;
    }
    if (const auto it = j.find("files"); it != j.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_string()) a.files.push_back(f.get<std::string>());
    return a;
}

void forget_action(const fs::path& top) {
    if (const auto file = detail::Session::own_file_of(top, action_name)) {
        std::error_code ec;
        fs::remove(*file, ec);
    }
}

}  // namespace kiv
