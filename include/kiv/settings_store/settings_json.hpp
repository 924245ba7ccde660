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

}  // namespace kiv
