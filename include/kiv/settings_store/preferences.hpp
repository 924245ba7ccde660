// The person's own choices in settings.json, beside kiv's records: members
// of its top-level object that kiv reads and never changes by itself. Every
// call resolves the home and reads the file afresh, as the store does; a
// save takes the store's lock. Thread-safe as the store is.
#pragma once

#include <expected>
#include <system_error>

namespace kiv {

struct Preferences {
    /// "notifications": whether watches tell the desktop what waits for the
    /// person (a conflict, stopped pushes, failures that go on).
    bool notifications = true;
    bool operator==(const Preferences&) const = default;
};

/// The preferences in the settings file; each member that is missing, or
/// not of its kind, takes its default. Only reads, and creates nothing.
[[nodiscard]] Preferences load_preferences();

/// Writes the preferences into the settings file, keeping every other
/// member, under the lock, atomically, as update_sync_settings does.
[[nodiscard]] std::expected<void, std::error_code> save_preferences(const Preferences& preferences);

}  // namespace kiv
