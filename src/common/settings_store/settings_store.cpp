#include "settings_store/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fatal_error.hpp"
#include "git/text.hpp"

namespace kiv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> state_texts = {"unset", "enabled", "declined",
                                                         "remind-later", "failing"};

// Deeper nesting than this is refused, as a strict reader would: a settings
// file never needs it and it would otherwise cost unbounded recursion.
constexpr int max_nesting = 127;

std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// ---- record <-> JSON ------------------------------------------------------

json optional_to_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::expected<std::optional<std::string>, std::string> optional_from_json(const json& v,
                                                                          std::string_view name) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
    return std::unexpected(std::string(name) + ": expected a string or null");
}

std::expected<std::uint32_t, std::string> counter_from_json(const json& v, std::string_view name) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Only integers written as such are numbers of this kind; 1.0 and 1e1
    // parse as floating point and are refused.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= max)
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::unexpected(std::string(name) + ": expected an integer from 0 to 4294967295");
}

std::expected<SyncState, std::string> state_from_json(const json& v) {
    const json* name = &v;
    json key;
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        key = v.begin().key();
        name = &key;
    }
    if (name->is_string())
        if (auto s = sync_state_from_text(name->get_ref<const std::string&>())) return *s;
    return std::unexpected("state: expected one of the five state texts");
}

template <typename Get>
std::expected<SyncSettings, std::string> read_fields(Get&& get) {
    SyncSettings s;
    std::optional<std::string>* optionals[] = {&s.remote_url, &s.last_prompted_ts,
                                               &s.remind_after_ts, &s.acked_ts};
    std::optional<std::string>* tail[] = {&s.last_failure_ts, &s.last_failure_reason,
                                          &s.next_retry_after_ts};
    static constexpr std::string_view names[] = {
        "state",           "remote_url",           "last_prompted_ts",
        "remind_after_ts", "acked_ts",             "consecutive_failures",
        "recovered_aborts", "last_failure_ts",     "last_failure_reason",
        "next_retry_after_ts"};
    for (std::size_t i = 0; i < 10; ++i) {
        const json* v = get(i, names[i]);
        if (v == nullptr) continue;
        if (i == 0) {
            auto st = state_from_json(*v);
            if (!st) return std::unexpected(st.error());
            s.state = *st;
        } else if (i <= 4 || i >= 7) {
            auto o = optional_from_json(*v, names[i]);
            if (!o) return std::unexpected(o.error());
            *(i <= 4 ? optionals[i - 1] : tail[i - 7]) = std::move(*o);
        } else {
            auto c = counter_from_json(*v, names[i]);
            if (!c) return std::unexpected(c.error());
            (i == 5 ? s.consecutive_failures : s.recovered_aborts) = *c;
        }
    }
    return s;
}

// ---- files ----------------------------------------------------------------

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code());
    std::string text;
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto ec = errno_code();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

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

// Strict JSON: UTF-8, no byte-order mark (the reader would skip one), no
// comments, no trailing commas, nothing after the value, bounded nesting.
std::optional<json> parse_strict(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!nesting_within_limit(text)) return std::nullopt;
    json v = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` to a new file beside `target`, flushes it to disk and renames
// it over `target`: a reader or a crash sees the old file or the new one,
// never a torn one.
std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes,
                                                  mode_t mode) {
    std::string name = ".";
    name.append(target.filename().string()).append(".XXXXXX");
    std::string tmpl = target.parent_path() / name;
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code());
    const bool ok = write_all(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const auto ec = errno_code();
    if (::close(fd) != 0 || !ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        const auto failure = ok ? errno_code() : ec;
        ::unlink(tmpl.c_str());
        return std::unexpected(failure);
    }
    // Make the rename itself durable; failing that the file is still whole.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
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
    j["state"] = std::string(to_text(s.state));
    j["remote_url"] = optional_to_json(s.remote_url);
    j["last_prompted_ts"] = optional_to_json(s.last_prompted_ts);
    j["remind_after_ts"] = optional_to_json(s.remind_after_ts);
    j["acked_ts"] = optional_to_json(s.acked_ts);
    j["consecutive_failures"] = s.consecutive_failures;
    j["recovered_aborts"] = s.recovered_aborts;
    j["last_failure_ts"] = optional_to_json(s.last_failure_ts);
    j["last_failure_reason"] = optional_to_json(s.last_failure_reason);
    j["next_retry_after_ts"] = optional_to_json(s.next_retry_after_ts);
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
        if (value.size() > 10) return std::unexpected("array of more than ten elements");
        return read_fields([&](std::size_t i, std::string_view) -> const json* {
            return i < value.size() ? &value[i] : nullptr;
        });
    }
    return std::unexpected("expected an object or an array");
}

fs::path windows_default_home_dir(const EnvLookup& env) {
    if (auto v = env("LOCALAPPDATA"); v && !v->empty() && is_valid_utf8(*v))
        return fs::path(*v) / "kiv";
    const auto profile = env("USERPROFILE");
    if (!profile)
        throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                         "environment variable not found");
    if (!is_valid_utf8(*profile))
        throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                         "environment variable was not valid unicode");
    return fs::path(*profile) / "AppData" / "Local" / "kiv";
}

fs::path xdg_default_home_dir(const EnvLookup& env) {
    if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute())
        return fs::path(*v) / "kiv";
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "kiv";
    throw FatalError("XDG_CONFIG_HOME or HOME must be set", "environment variable not found");
}

fs::path default_home_dir() {
#ifdef _WIN32
    return windows_default_home_dir(process_env);
#else
    return xdg_default_home_dir(process_env);
#endif
}

fs::path home_dir() {
    fs::path candidate;
    std::string_view failure;
    // KIV_HOME is used whatever its bytes: on POSIX a path need not be UTF-8,
    // and ignoring the override would send writes to the user's real home.
    if (auto v = process_env("KIV_HOME"); v && !v->empty()) {
        candidate = *v;
        failure = "Failed to create KIV_HOME directory";
    } else {
        candidate = default_home_dir();
        failure = "Failed to create kiv home directory";
    }
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    std::error_code ec;
    fs::create_directories(candidate, ec);
    if (ec) throw FatalError(failure, ec.message());
    return candidate;
}

fs::path settings_path() { return home_dir() / "settings.json"; }

SyncSettings load_sync_settings() {
    const auto text = read_file(settings_path());
    if (!text) return {};
    const auto root = parse_strict(*text);
    if (!root || !root->is_object()) return {};
    const auto it = root->find("sync");
    if (it == root->end()) return {};
    auto record = sync_settings_from_json(*it);
    return record ? std::move(*record) : SyncSettings{};
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    fs::path path = settings_path();
    // A settings file kept elsewhere behind a symbolic link stays a link: the
    // new text replaces the file it points to.
    std::error_code link_ec;
    if (fs::is_symlink(path, link_ec)) {
        const fs::path target = fs::weakly_canonical(path, link_ec);
        if (!link_ec) path = target;
    }

    const auto old_text = read_file(path);
    if (!old_text && old_text.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(old_text.error());  // never overwrite what we could not read

    std::optional<json> root = old_text ? parse_strict(*old_text) : std::nullopt;
    const bool corrupt = old_text && !old_text->empty() && (!root || !root->is_object());
    if (!root || !root->is_object()) root = json::object();
    (*root)["sync"] = sync_settings_to_json(settings);
    const std::string text = root->dump(2, ' ', false, json::error_handler_t::replace);

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);

    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (corrupt) {
        // Whatever the user had there is kept beside the new file.
        fs::path backup = path;
        backup += ".bak";
        if (auto r = replace_file(backup, *old_text, mode); !r) return r;
    }
    return replace_file(path, text, mode);
}

}  // namespace kiv
