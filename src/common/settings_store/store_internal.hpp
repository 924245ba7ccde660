// What the store's own users reach beyond its public face: how the default
// home directory follows from the environment on each platform (pure
// functions, which the tests drive with a stand-in environment), the home
// resolved without creating it, an update of a settings file already
// resolved, so that one pull resolves its home once, the environment's
// variables as the store reads them, and the JSON form of kiv's small records
// in a git directory, so that the JSON library stays inside the store.
// Internal: the library's and its tests' interface to the store.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <kiv/settings_store/settings_store.hpp>

namespace kiv {

/// An environment lookup: the variable's raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// LOCALAPPDATA\kiv, else USERPROFILE\AppData\Local\kiv; throws FatalError
/// when neither is usable.
[[nodiscard]] std::filesystem::path windows_default_home_dir(const EnvLookup& env);
/// $XDG_CONFIG_HOME/kiv when that is absolute, else $HOME/.config/kiv; throws
/// FatalError when neither is usable.
[[nodiscard]] std::filesystem::path xdg_default_home_dir(const EnvLookup& env);

/// Where home_dir() is, without creating it: for callers that only read.
/// Throws FatalError as default_home_dir does.
[[nodiscard]] std::filesystem::path home_dir_unmade();

/// update_sync_settings on the settings file at `file`.
[[nodiscard]] std::expected<void, std::error_code> update_sync_settings_at(
    const std::filesystem::path& file, const std::function<void(SyncSettings&)>& change);

/// update_worktree_record on the settings file at `file`.
[[nodiscard]] std::expected<void, std::error_code> update_worktree_record_at(
    const std::filesystem::path& file, std::string_view key,
    const std::function<void(WorktreeRecord&)>& change);

/// inspect_sync_settings of the file at `file`.
[[nodiscard]] LoadedSyncSettings inspect_sync_settings_at(const std::filesystem::path& file);

/// One member of a small record: text, no value (JSON's null) or a list of texts.
using RecordValue = std::variant<std::nullptr_t, std::string, std::vector<std::string>>;
/// A small record of kiv's (the last action in a worktree), by member name.
using SmallRecord = std::map<std::string, RecordValue, std::less<>>;

/// The record as the JSON text kiv writes: one object, its members sorted by
/// name, indented by two spaces, a newline at the end; bytes that are no
/// UTF-8 become U+FFFD.
[[nodiscard]] std::string small_record_text(const SmallRecord& record);

/// The record that `text` holds: the members of its object that are text,
/// null or a list (keeping the list's texts only); members of any other kind
/// are left out. Nothing when `text` is no JSON object.
[[nodiscard]] std::optional<SmallRecord> parse_small_record(std::string_view text);

namespace detail {

/// The variable's raw bytes, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

/// The variable as a native path, whatever it holds (bytes on POSIX, UTF-16
/// on Windows, valid text or not), or nothing when it is unset.
[[nodiscard]] std::optional<std::filesystem::path> environment_path(std::string_view name);

}  // namespace detail

}  // namespace kiv
