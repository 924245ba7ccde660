// The settings store: where the tool's home directory is, the persisted
// SyncSettings record and its JSON form, and its load and save as the member
// "sync" of settings.json. Every call resolves the home directory afresh from
// the environment and runs on the caller's thread. Writers, in any process or
// thread, take an exclusive lock on settings.json.lock beside the file, so a
// read-modify-write (update_sync_settings) never loses another's change;
// readers take no lock, since every save replaces the file atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

/// "unset", "enabled", "declined", "remind-later" or "failing".
[[nodiscard]] std::string_view to_text(SyncState state) noexcept;
/// The state named exactly (case-sensitively) by `text`.
[[nodiscard]] std::optional<SyncState> sync_state_from_text(std::string_view text) noexcept;

/// The persisted sync record; member order is the JSON member order.
struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;

    bool operator==(const SyncSettings&) const = default;
};


/// How one worktree's sync stands.
enum class WorktreeState {
    Ok,        ///< the last attempt succeeded (or none was made yet)
    Retrying,  ///< failures in a row; the next attempt waits for next_retry_after_ts
    Failing,   ///< origin says the repository does not exist; tried once a day
    Waiting,   ///< waiting for the person: a rebase stopped, or their own operation
};

/// "ok", "retrying", "failing" or "waiting".
[[nodiscard]] std::string_view to_text(WorktreeState state) noexcept;

/// One worktree's own record, beside the sync record: a watch of one
/// worktree is never held back by another's failures, and a success ends its
/// failing. Kept in settings.json under "worktrees", keyed by the worktree.
struct WorktreeRecord {
    WorktreeState state = WorktreeState::Ok;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_attempt_ts;
    std::optional<std::string> last_success_ts;
    /// Commits the last successful pull brought.
    std::optional<std::uint64_t> last_arrived;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;
    /// While waiting for the person: origin's tip then, and what is waited on.
    std::optional<std::string> waiting_tip;
    std::optional<std::string> waiting_for;
    /// Pushing from the worktree stopped when origin's server or its
    /// credentials said no: when, and git's words. Pulls go on; pushes wait
    /// until the person resumes them.
    std::optional<std::string> push_stopped_ts;
    std::optional<std::string> push_stopped_reason;
    bool operator==(const WorktreeRecord&) const = default;
};

/// The records by worktree key (kiv::worktree_key of its top).
using WorktreeRecords = std::map<std::string, WorktreeRecord, std::less<>>;

/// Every worktree's record; none when the file has none usable. Only reads,
/// and creates no home folder; a record that cannot be read is left out.
[[nodiscard]] WorktreeRecords load_worktree_records();

/// Changes one worktree's record (the default one when it has none yet)
/// under the settings lock, keeping every other member, as
/// update_sync_settings does for the sync record.
[[nodiscard]] std::expected<void, std::error_code> update_worktree_record(
    std::string_view key, const std::function<void(WorktreeRecord&)>& change);

/// The worktrees the person added with `kiv add`, which `kiv watch --all`
/// keeps in step: their tops' paths, in the order added. Kept in
/// settings.json under "added_worktrees"; only reads, and creates no home
/// folder.
[[nodiscard]] std::vector<std::filesystem::path> load_added_worktrees();
/// Adds `top` (the caller's canonical path of a worktree's top) to the list
/// unless it is there already; true when it was added. A path that is no
/// UTF-8 cannot be kept: errc::illegal_byte_sequence.
[[nodiscard]] std::expected<bool, std::error_code> add_worktree(const std::filesystem::path& top);
/// Drops `top` from the list; true when it was there.
[[nodiscard]] std::expected<bool, std::error_code> remove_added_worktree(const std::filesystem::path& top);

/// The platform's default home directory, from the process environment.
[[nodiscard]] std::filesystem::path default_home_dir();
/// KIV_HOME when set and non-empty (taken as a native path, whatever its
/// bytes), else the default; created with its parents when missing. Throws
/// FatalError when it cannot be created.
[[nodiscard]] std::filesystem::path home_dir();
/// home_dir() / "settings.json".
[[nodiscard]] std::filesystem::path settings_path();

/// The most that load reads of settings.json: 4 MiB. The record itself is
/// well under a kilobyte and other members are a few settings, so a larger
/// file is not one this tool wrote; the cap bounds what a load can cost,
/// however the text is shaped (about a second and 150 MB at worst here).
inline constexpr std::size_t max_settings_file_size = std::size_t{4} << 20;

/// The stored record, or the default record when the file or the member is
/// missing or unusable: not a regular file, larger than max_settings_file_size,
/// not strict JSON. Never blocks on a FIFO or a device, never writes the file
/// and takes no lock.
[[nodiscard]] SyncSettings load_sync_settings();
/// What a load found in the settings file.
enum class SettingsFileState {
    Missing,   ///< no file: the defaults
    NoRecord,  ///< a good file without "sync": the defaults
    Usable,    ///< the stored record
    Unusable,  ///< not a file this tool can read: the defaults
};

struct LoadedSyncSettings {
    SyncSettings record;
    SettingsFileState file = SettingsFileState::Missing;
    /// Why an unusable file is unusable, for a person.
    std::string problem;
    /// Where the file is (or would be).
    std::filesystem::path path = {};
};

/// load_sync_settings, also telling where the file is and whether the
/// record came from it; it only reads, and creates no home folder.
[[nodiscard]] LoadedSyncSettings inspect_sync_settings();

/// Replaces "sync" in the settings file, keeping every other member; as
/// update_sync_settings with a change that assigns `settings`.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);
/// Loads the record as load_sync_settings does, applies `change` and saves the
/// result, all under the exclusive lock, so concurrent updates in other
/// processes are never lost. The new file replaces the old one atomically
/// (through a symbolic link, the file it points to, even one not there yet).
/// Errors, with nothing replaced: the file's read error when it cannot be
/// read, errc::is_a_directory or errc::invalid_argument when it is not a
/// regular file, errc::timed_out when another writer holds the lock for more
/// than a few seconds. A corrupt file is kept as settings.json.bak (an
/// oversized one is moved there) before the new one replaces it. When no lock
/// file can be made (a read-only folder), the update runs unlocked.
[[nodiscard]] std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace kiv
