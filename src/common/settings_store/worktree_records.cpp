// The worktrees' own records in settings.json: their JSON form, and their
// load and update through the store's locked, atomic rewrite of the file.
#include <array>
#include <limits>
#include <variant>

#include <kiv/settings_store/settings_json.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/text/text.hpp>

#include "settings_store/settings_root.hpp"
#include "settings_store/store_internal.hpp"

namespace kiv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view records_member = "worktrees";
// A text's index is the numeric value of its state: to_text indexes by it and from_json_value
// casts the index back, so "waiting" at index 3 reads as the state of value 3. The order must
// match WorktreeState, and a state outside 0 to 3 has no text here.
constexpr std::array<std::string_view, 4> state_texts = {"ok", "retrying", "failing", "waiting"};

using Text = std::optional<std::string> WorktreeRecord::*;
using Counter = std::uint32_t WorktreeRecord::*;
using Count = std::optional<std::uint64_t> WorktreeRecord::*;

// Ties a JSON name to the member it fills. The alternative held by the variant picks the
// to_json_value and from_json_value overload through std::visit, so a new member of one of these
// four types needs just a row in the table, while a new type needs an alternative and both
// overloads.
struct Field {
    std::string_view name;
    std::variant<WorktreeState WorktreeRecord::*, Counter, Text, Count> member;
};

// The record's members in their JSON order: reading and writing follow it.
constexpr std::array<Field, 12> fields = {{
    {"state", &WorktreeRecord::state},
    {"consecutive_failures", &WorktreeRecord::consecutive_failures},
    {"last_attempt_ts", &WorktreeRecord::last_attempt_ts},
    {"last_success_ts", &WorktreeRecord::last_success_ts},
    {"last_arrived", &WorktreeRecord::last_arrived},
    {"last_failure_ts", &WorktreeRecord::last_failure_ts},
    {"last_failure_reason", &WorktreeRecord::last_failure_reason},
    {"next_retry_after_ts", &WorktreeRecord::next_retry_after_ts},
    {"waiting_tip", &WorktreeRecord::waiting_tip},
    {"waiting_for", &WorktreeRecord::waiting_for},
    {"push_stopped_ts", &WorktreeRecord::push_stopped_ts},
    {"push_stopped_reason", &WorktreeRecord::push_stopped_reason},
}};

json to_json_value(WorktreeState s) { return std::string(to_text(s)); }
json to_json_value(std::uint32_t n) { return n; }
json to_json_value(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json to_json_value(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Like its sibling overloads, returns false and leaves the target untouched when the value is of
// another kind or, as here, an unknown text.
bool from_json_value(const json& v, WorktreeState& to) {
    for (std::size_t i = 0; i < state_texts.size(); ++i)
        if (v.is_string() && v.get_ref<const std::string&>() == state_texts[i]) {
            to = static_cast<WorktreeState>(i);
            return true;
        }
    return false;
}
bool from_json_value(const json& v, std::uint32_t& to) {
    // The range check comes before the cast: 4294967296 is refused rather than wrapped to 0.
    // Negative numbers and fractions are refused too, as they are not stored as unsigned.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return false;
    to = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return true;
}
bool from_json_value(const json& v, std::optional<std::string>& to) {
    // Null is a valid value that empties the optional, the counterpart of to_json_value writing
    // null for an empty one.
    if (v.is_null()) to.reset();
    else if (v.is_string()) to = v.get<std::string>();
    else return false;
    return true;
}
bool from_json_value(const json& v, std::optional<std::uint64_t>& to) {
    if (v.is_null()) to.reset();
    else if (v.is_number_unsigned()) to = v.get<std::uint64_t>();
    else return false;
    return true;
}

WorktreeRecords records_in(const json& root) {
    WorktreeRecords records;
    const auto it = root.find(records_member);
    if (it == root.end() || !it->is_object()) return records;
    // Each record is judged alone: one that does not parse is left out, and the others still load.
    for (const auto& [key, value] : it->items())
        if (auto record = worktree_record_from_json(value)) records.emplace(key, std::move(*record));
    return records;
}

}  // namespace

std::string_view to_text(WorktreeState state) noexcept {
    return state_texts[static_cast<std::size_t>(state)];
}

// Writes every member of the table, empty optionals as null. The ordered JSON type keeps the order
// of insertion, so the output follows the table.
json worktree_record_to_json(const WorktreeRecord& record) {
    json out = json::object();
    for (const Field& f : fields)
        out[std::string(f.name)] = std::visit([&](auto m) { return to_json_value(record.*m); }, f.member);
    return out;
}

// Members absent from the object keep their defaults and unknown ones are ignored, but a single
// member of the wrong kind refuses the whole record: a consecutive_failures of -1 gives
// "consecutive_failures: not a value of its kind".
std::expected<WorktreeRecord, std::string> worktree_record_from_json(const json& value) {
    if (!value.is_object()) return std::unexpected("a worktree's record is not an object");
    WorktreeRecord record;
    for (const Field& f : fields) {
        const auto it = value.find(f.name);
        if (it == value.end()) continue;
        if (!std::visit([&](auto m) { return from_json_value(*it, record.*m); }, f.member))
            return std::unexpected(std::string(f.name) + ": not a value of its kind");
    }
    return record;
}

WorktreeRecords load_worktree_records() {
    // Resolves the home without creating it, since loading only reads. A root that cannot be had
    // gives no records rather than an error.
    const auto root = read_settings_root(home_dir_unmade() / "settings.json");
    return root ? records_in(*root) : WorktreeRecords{};
}

std::expected<void, std::error_code> update_worktree_record(
    std::string_view key, const std::function<void(WorktreeRecord&)>& change) {
    return update_worktree_record_at(settings_path(), key, change);
}

std::expected<void, std::error_code> update_worktree_record_at(
    const fs::path& file, std::string_view key, const std::function<void(WorktreeRecord&)>& change) {
    return update_settings_file(file, [&](json& root) {
        json& all = root[std::string(records_member)];
        // The lookup above adds a null when the member is missing; that, or any other value that
        // is no object, becomes an empty object before keys are searched in it.
        if (!all.is_object()) all = json::object();
        WorktreeRecord record;
        // A missing or unreadable record leaves the defaults for the change to start from, and the
        // result then replaces what stood under the key.
        if (const auto it = all.find(key); it != all.end())
            if (auto read = worktree_record_from_json(*it)) record = std::move(*read);
        change(record);
        all[std::string(key)] = worktree_record_to_json(record);
    });
}

}  // namespace kiv
