// The settings file's top-level JSON object, for the store's own files that
// keep a member of it (the sync record, the worktrees' records): read, and
// changed under the lock. Kept apart from store_internal.hpp, which the
// engine includes, so that the JSON library stays inside the store.
// Internal.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

namespace kiv {

/// Changes the top-level object of the settings file at `file` (a new one
/// when the file holds none that is usable), under the lock, atomically, as
/// update_sync_settings does.
[[nodiscard]] std::expected<void, std::error_code> update_settings_file(
    const std::filesystem::path& file, const std::function<void(nlohmann::ordered_json&)>& change);

/// The file's top-level object, or nothing when it holds none that is usable.
[[nodiscard]] std::optional<nlohmann::ordered_json> read_settings_root(const std::filesystem::path& file);

}  // namespace kiv
