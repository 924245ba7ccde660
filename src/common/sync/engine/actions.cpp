/*
 * Keeps the last action done in a worktree as one small JSON record under a fixed name in its git
 * directory, so a new action takes the place of the previous one. Writing and reading share the
 * name and the kind texts, and leave the JSON itself to the settings store. Reading checks the
 * record again before handing it out: the caller gets a complete action or nothing.
 */
#include <kiv/sync/actions.hpp>

#include <algorithm>
#include <array>

#include "settings_store/store_internal.hpp"
#include "sync/engine/session.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view action_name = "kiv-last-action";
// Indexed by the value of KivAction::Kind in both directions, so the order must match it: "push"
// at index 2 reads back as the kind of value 2.
constexpr std::array<std::string_view, 3> kind_texts = {"pull", "commit", "push"};
// A record is a few hundred bytes and a commit's file list; anything much
// larger is not one kiv wrote.
constexpr std::size_t max_record_size = std::size_t{1} << 20;

}  // namespace

std::string_view to_text(KivAction::Kind kind) noexcept { return kind_texts[static_cast<std::size_t>(kind)]; }

std::expected<void, std::error_code> record_action(const fs::path& top, KivAction action) {
    const auto file = detail::Session::own_file_of(top, action_name);
    if (!file) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    // A time set by the caller is kept; the action is taken by value, so filling it in does not
    // alter the caller's copy.
    if (action.time.empty())
        action.time = now_timestamp();
    // The record's JSON form is the store's; the file is one of kiv's own
    // in the git directory, written anew and never through a link.
    const SmallRecord record = {
        {"action", std::string(to_text(action.kind))},
        {"branch", action.branch},
        {"before", action.before},
        {"after", action.after},
        {"set_aside", action.set_aside ? RecordValue(*action.set_aside) : RecordValue(nullptr)},
        {"files", action.files},
        {"time", action.time},
    };
    return detail::write_own_file(*file, small_record_text(record));
}

std::optional<KivAction> last_action(const fs::path& top) {
    const auto file = detail::Session::own_file_of(top, action_name);
    if (!file) return std::nullopt;
    const auto bytes = detail::read_own_file(*file, max_record_size);
    if (!bytes) return std::nullopt;
    const auto record = parse_small_record(*bytes);
    if (!record) return std::nullopt;
    KivAction a;
    // Copies a text member, and returns false when it is missing or holds null or a list, leaving
    // the target as it was.
    const auto text = [&](std::string_view key, std::string& to) {
        const auto it = record->find(key);
        if (it == record->end() || !std::holds_alternative<std::string>(it->second)) return false;
        to = std::get<std::string>(it->second);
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
    // Optional, unlike the members above: missing, null or a list means nothing was set aside. A
    // text that is no object id refuses the whole record.
    if (const auto it = record->find("set_aside"); it != record->end()) {
        if (const auto* id = std::get_if<std::string>(&it->second)) {
            a.set_aside = *id;
            if (!detail::is_object_id(*a.set_aside)) return std::nullopt;
        }
    }
    // A missing or mistyped list does not cost the action; its files then stay at their default.
    if (const auto it = record->find("files"); it != record->end())
        if (const auto* files = std::get_if<std::vector<std::string>>(&it->second)) a.files = *files;
    return a;
}

void forget_action(const fs::path& top) {
    if (const auto file = detail::Session::own_file_of(top, action_name)) {
        std::error_code ec;
        // The error_code overload does not throw for a failed removal, and a file already gone is
        // no error. The caller is not told of either.
        fs::remove(*file, ec);
    }
}

}  // namespace kiv
