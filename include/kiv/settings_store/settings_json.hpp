// The SyncSettings record's JSON form: the "sync" member of settings.json as
// written and as accepted. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include <kiv/settings_store/settings_store.hpp>

namespace kiv {

/// The record as a JSON object of its ten members, absent values as null.
[[nodiscard]] nlohmann::ordered_json sync_settings_to_json(const SyncSettings& settings);
/// Reads an object (by name) or an array (by position, up to ten); any
/// unacceptable member makes the whole value invalid (the error describes why).
[[nodiscard]] std::expected<SyncSettings, std::string> sync_settings_from_json(
    const nlohmann::ordered_json& value);

/// A worktree's record as a JSON object; absent values as null.
[[nodiscard]] nlohmann::ordered_json worktree_record_to_json(const WorktreeRecord& record);
/// Reads a worktree's record; missing members take their defaults, a member
/// of the wrong kind makes the whole record invalid.
[[nodiscard]] std::expected<WorktreeRecord, std::string> worktree_record_from_json(
    const nlohmann::ordered_json& value);

}  // namespace kiv
