// What the store's own users reach beyond its public face: how the default
// home directory follows from the environment on each platform (pure
// functions, which the tests drive with a stand-in environment), the home
// resolved without creating it, and an update of a settings file already
// resolved, so that one pull resolves its home once. Internal.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace kiv
