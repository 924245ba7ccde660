#include <kiv/sync/bookkeeping.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/engine/bookkeeping.hpp"
#include "sync/policy/outcome.hpp"

namespace kiv {

namespace fs = std::filesystem;

void count_aborted_rebase() { count_aborted_rebase_at(settings_path()); }

void count_aborted_rebase_at(const fs::path& file) {
    // Under the store's lock: a count raised by another process between our
    // load and our save is never lost.
    (void)update_sync_settings_at(file, [](SyncSettings& s) { saturating_increment(s.recovered_aborts); });
}

void record_pull_outcome(const std::expected<std::string, GitRunError>& result) {
    record_pull_outcome_at(settings_path(), result);
}

void record_pull_outcome_at(const fs::path& file,
                            const std::expected<std::string, GitRunError>& result) {
    const std::string now = now_timestamp();
    (void)update_sync_settings_at(file, [&](SyncSettings& s) { apply_pull_outcome(s, result, now); });
}

}  // namespace kiv
