#include <kiv/settings_store/settings_store.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include <kiv/fatal_error.hpp>
#include "file_lock/file_lock.hpp"
#include <kiv/text/text.hpp>
#include "settings_store/settings_file.hpp"
#include <kiv/settings_store/settings_json.hpp>
#include "settings_store/settings_root.hpp"
#include "settings_store/store_internal.hpp"

namespace kiv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> state_texts = {"unset", "enabled", "declined",
                                                         "remind-later", "failing"};

// Deeper nesting than this is refused, as a strict reader would: a settings
// file never needs it and it would otherwise cost unbounded recursion.
constexpr int max_nesting = 127;

// How long a writer waits for another to finish: far longer than any save
// takes (a slow disk's fsync included), short enough that a stuck holder
// shows as an error rather than a hang.
constexpr std::chrono::seconds lock_wait{5};

// ---- record <-> JSON ------------------------------------------------------

// One member of the record for each kind of value; each kind has its
// writer and its reader below.
using StateMember = SyncState SyncSettings::*;
using TextMember = std::optional<std::string> SyncSettings::*;
using CounterMember = std::uint32_t SyncSettings::*;

struct Field {
    std::string_view name;
    std::variant<StateMember, TextMember, CounterMember> member;
};

// The record's members in their JSON order (also the array form's positions):
// reading and writing both follow this table, so a new member is one line here.
constexpr std::array<Field, 10> fields = {{
    {"state", &SyncSettings::state},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
}};

json value_to_json(SyncState state) { return std::string(to_text(state)); }
json value_to_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json value_to_json(std::uint32_t v) { return v; }

// Each reader sets `to` from `v`, or says which member is at fault and what
// it should have been.
using ReadResult = std::expected<void, std::string>;

// A state text, or the one-member object {"<text>": null} (the tagged form).
ReadResult value_from_json(const json& v, std::string_view name, SyncState& to) {
    const json* text = &v;
    json key;
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        key = v.begin().key();
        text = &key;
    }
    const auto state = text->is_string()
                           ? sync_state_from_text(text->get_ref<const std::string&>())
                           : std::nullopt;
    if (!state) return std::unexpected(std::string(name) + ": expected one of the five state texts");
    to = *state;
    return {};
}

ReadResult value_from_json(const json& v, std::string_view name, std::optional<std::string>& to) {
    if (v.is_null()) to.reset();
    else if (v.is_string()) to = v.get<std::string>();
    else return std::unexpected(std::string(name) + ": expected a string or null");
    return {};
}

ReadResult value_from_json(const json& v, std::string_view name, std::uint32_t& to) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Only integers written as such are numbers of this kind; 1.0 and 1e1
    // parse as floating point and are refused.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max)
        to = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= max)
        to = static_cast<std::uint32_t>(v.get<std::int64_t>());
    else
        return std::unexpected(std::string(name) + ": expected an integer from 0 to 4294967295");
    return {};
}

// `get` gives the value of the i-th member, named `name`, or nullptr when the
// input lacks it. The first member at fault, in the record's order, is the error.
template <typename Get>
std::expected<SyncSettings, std::string> read_fields(Get&& get) {
    SyncSettings s;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const json* v = get(i, fields[i].name);
        if (v == nullptr) continue;
        const ReadResult read = std::visit(
            [&](auto member) { return value_from_json(*v, fields[i].name, s.*member); },
            fields[i].member);
        if (!read) return std::unexpected(read.error());
    }
    return s;
}

// ---- files ----------------------------------------------------------------

bool nesting_within_limit(std::string_view text) noexcept {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Builds the value json::parse would, member for member, but finds a name
// already seen in its object through an index instead of the ordered map's
// linear search: the library's own way costs time quadratic in the members of
// one object (a 4 MiB file of 400,000 short members took over three minutes).
// As json::parse does, a repeated name keeps its first place and its last value.
class OrderedBuilder {
public:
    explicit OrderedBuilder(json& root) : root_(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
    bool string(json::string_t& v) { return value(std::move(v)); }
    bool binary(json::binary_t& v) { return value(std::move(v)); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        // The ordered map is a vector underneath; appending to it directly
        // skips its search, which the index has already done.
        auto& members = static_cast<json::object_t::Container&>(
            open_.back()->get_ref<json::object_t&>());
        const auto [seen, fresh] = names_.back().try_emplace(name, members.size());
        if (fresh) members.emplace_back(std::move(name), nullptr);
        slot_ = &members[seen->second].second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // member whose name came last.
    template <typename V>
    json* place(V&& v) {
        if (open_.empty()) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        if (open_.back()->is_array()) {
            auto& elements = open_.back()->get_ref<json::array_t&>();
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *slot_ = json(std::forward<V>(v));
        return slot_;
    }
    template <typename V>
    bool value(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    // A container's address stays valid while it is open: its parent gains
    // no element until it closes.
    bool open(json::value_t type) {
        open_.push_back(place(type));
        names_.emplace_back();
        return true;
    }
    bool close() {
        open_.pop_back();
        names_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    // An ordered index rather than a hash: no crafted set of names can make it slow.
    std::vector<std::map<std::string, std::size_t, std::less<>>> names_;
    json* slot_ = nullptr;
};

// Strict JSON: UTF-8, no byte-order mark (the reader would skip one), no
// comments, no trailing commas, nothing after the value, bounded nesting.
// A NUL byte can stand nowhere in a JSON text, and the reader would take one
// for the end of the input and ignore whatever follows it.
std::optional<json> parse_strict(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!nesting_within_limit(text)) return std::nullopt;
    json v;
    OrderedBuilder builder(v);
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false))
        return std::nullopt;
    return v;
}

// The record as load returns it from a parsed file (none when the text is
// not strict JSON), and what the file held.
LoadedSyncSettings record_in(const std::optional<json>& root) {
    using enum SettingsFileState;
    if (!root) return {{}, Unusable, "not valid JSON"};
    if (!root->is_object()) return {{}, Unusable, "not a JSON object"};
    const auto it = root->find("sync");
    if (it == root->end()) return {{}, NoRecord, {}};
    auto record = sync_settings_from_json(*it);
    if (!record) return {{}, Unusable, "\"sync\": " + record.error()};
    return {std::move(*record), Usable, {}};
}

// Where a write to `link` lands: the file at the end of its chain of symbolic
// links, which need not exist yet. A relative target is taken from the link's
// own folder, as the OS does, not from the working directory.
std::expected<fs::path, std::error_code> link_destination(fs::path path) {
    constexpr int max_hops = 40;  // as many as Linux follows
    for (int hop = 0; hop < max_hops; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec);
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// A save killed between creating its temporary file (".settings.json.*"
// beside the file) and renaming it leaves the temporary for good. Under the
// lock no other save is under way, so every one there is such a leftover.
void remove_stale_temporaries(const fs::path& target) {
    fs::path prefix = ".";
    prefix += target.filename();
    prefix += ".";
    std::error_code ec;
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().filename().native().starts_with(prefix.native()) &&
            it->is_regular_file(type_ec))
            fs::remove(it->path(), type_ec);
    }
}

// The read-modify-write, with the lock (when there is one) already held.
// `change` gets the file's top-level object (a new one when the file holds
// none that is usable) and changes what it is for.
std::expected<void, std::error_code> rewrite_settings(
    const fs::path& file, const std::function<void(json&)>& change, bool locked) {
    const auto path = link_destination(file);
    if (!path) return std::unexpected(path.error());
    if (locked) remove_stale_temporaries(*path);
    const auto old = detail::read_settings_file(*path, max_settings_file_size);
    // Never overwrite what we could not read, nor what is no regular file.
    if (!old && old.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(old.error());

    std::optional<json> root = old && !old->oversized ? parse_strict(old->text) : std::nullopt;
    const bool usable = root && root->is_object();
    if (!usable) root = json::object();
    change(*root);
    const std::string text = root->dump(2, ' ', false, json::error_handler_t::replace);

    // A save that would write the bytes already there writes nothing: a
    // successful pull after a successful pull costs no disk flush.
    if (old && !old->oversized && old->text == text) return {};

    const auto permissions = old ? old->permissions : detail::default_settings_permissions();
    fs::path backup = *path;
    backup += ".bak";
    if (old && old->oversized) {
        // Kept whole by moving it: copying would read what the cap refuses to.
        std::error_code ec;
        fs::rename(*path, backup, ec);
        if (ec) return std::unexpected(ec);
    } else if (old && !old->text.empty() && !usable) {
        // Whatever the user had there is kept beside the new file.
        if (auto r = detail::replace_file(backup, old->text, permissions); !r) return r;
    }
    return detail::replace_file(*path, text, permissions);
}

}  // namespace

std::string_view to_text(SyncState state) noexcept {
    return state_texts[static_cast<std::size_t>(state)];
}

std::optional<SyncState> sync_state_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < state_texts.size(); ++i)
        if (state_texts[i] == text) return static_cast<SyncState>(i);
    return std::nullopt;
}

json sync_settings_to_json(const SyncSettings& s) {
    json j = json::object();
    for (const Field& f : fields)
        std::visit([&](auto member) { j[std::string(f.name)] = value_to_json(s.*member); },
                   f.member);
    return j;
}

std::expected<SyncSettings, std::string> sync_settings_from_json(const json& value) {
    if (value.is_object()) {
        return read_fields([&](std::size_t, std::string_view name) -> const json* {
            const auto it = value.find(name);
            return it == value.end() ? nullptr : &*it;
        });
    }
    if (value.is_array()) {
        if (value.size() > fields.size()) return std::unexpected("array of more than ten elements");
        return read_fields([&](std::size_t i, std::string_view) -> const json* {
            return i < value.size() ? &value[i] : nullptr;
        });
    }
    return std::unexpected("expected an object or an array");
}

namespace {

// Text known to be UTF-8 as a path. fs::path(std::string) would read it in
// the C runtime's narrow encoding on Windows, not as UTF-8.
fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

fs::path windows_default_home_dir(const EnvLookup& env) {
    if (auto v = env("LOCALAPPDATA"); v && !v->empty() && is_valid_utf8(*v))
        return utf8_path(*v) / "kiv";
    const auto profile = env("USERPROFILE");
    if (!profile)
        throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                         "environment variable not found");
    if (!is_valid_utf8(*profile))
        throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                         "environment variable was not valid unicode");
    return utf8_path(*profile) / "AppData" / "Local" / "kiv";
}

fs::path xdg_default_home_dir(const EnvLookup& env) {
    if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute())
        return fs::path(*v) / "kiv";
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "kiv";
    throw FatalError("XDG_CONFIG_HOME or HOME must be set", "environment variable not found");
}

namespace {

struct HomeCandidate {
    fs::path path;
    std::string_view failure;
};

HomeCandidate home_candidate() {
    // KIV_HOME is used whatever its bytes: on POSIX a path need not be UTF-8,
    // and ignoring the override would send writes to the user's real home.
    if (auto v = detail::environment_path("KIV_HOME"); v && !v->empty())
        return {std::move(*v), "Failed to create KIV_HOME directory"};
    return {default_home_dir(), "Failed to create kiv home directory"};
}

}  // namespace

fs::path home_dir_unmade() { return home_candidate().path; }

fs::path home_dir() {
    HomeCandidate candidate = home_candidate();
    std::error_code ec;
    if (fs::exists(candidate.path, ec)) return std::move(candidate.path);
    ec = detail::create_private_directories(candidate.path);
    if (ec) throw FatalError(candidate.failure, ec.message());
    return candidate.path;
}

fs::path settings_path() { return home_dir() / "settings.json"; }

SyncSettings load_sync_settings() { return inspect_sync_settings_at(settings_path()).record; }

LoadedSyncSettings inspect_sync_settings() {
    return inspect_sync_settings_at(home_dir_unmade() / "settings.json");
}

std::optional<json> read_settings_root(const fs::path& path) {
    const auto file = detail::read_settings_file(path, max_settings_file_size);
    if (!file || file->oversized) return std::nullopt;
    auto root = parse_strict(file->text);
    if (!root || !root->is_object()) return std::nullopt;
    return root;
}

LoadedSyncSettings inspect_sync_settings_at(const fs::path& path) {
    using enum SettingsFileState;
    LoadedSyncSettings loaded;
    const auto file = detail::read_settings_file(path, max_settings_file_size);
    if (!file) {
        loaded = file.error() == std::errc::no_such_file_or_directory
                     ? LoadedSyncSettings{{}, Missing, {}}
                     : LoadedSyncSettings{{}, Unusable, file.error().message()};
    } else if (file->oversized) {
        loaded = {{}, Unusable, "larger than 4 MiB"};
    } else {
        loaded = record_in(parse_strict(file->text));
    }
    loaded.path = path;
    return loaded;
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    return update_sync_settings([&](SyncSettings& record) { record = settings; });
}

std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
    return update_sync_settings_at(settings_path(), change);
}

std::expected<void, std::error_code> update_sync_settings_at(
    const fs::path& file, const std::function<void(SyncSettings&)>& change) {
    return update_settings_file(file, [&](json& root) {
        SyncSettings record = record_in(root).record;
        change(record);
        root["sync"] = sync_settings_to_json(record);
    });
}

std::expected<void, std::error_code> update_settings_file(const fs::path& file,
                                                          const std::function<void(json&)>& change) {
    fs::path lock_path = file;
    lock_path += ".lock";
    const auto lock = FileLock::acquire(lock_path, lock_wait);
    if (!lock && lock.error() == std::errc::timed_out) return std::unexpected(lock.error());
    // Any other failure means no lock file can be had here (a read-only
    // folder, say): an unlocked save beats failing every save.
    return rewrite_settings(file, change, lock.has_value());
}

}  // namespace kiv
