// The rules of a worktree's own record (what kiv status shows and the watch
// schedules from): which outcomes of a pull are recorded, and what the
// record becomes. Pure functions; thread-safe. Internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/pull_types.hpp>

namespace kiv {

/// What a pull found, as far as its worktree's record goes.
struct WorktreeOutcome {
    /// What the pull did.
    const PullReport& report;
    /// Its failure, or null for a pull that succeeded.
    const PullError* error = nullptr;
    /// For a rebase that stopped on a conflict: the commit it stopped onto
    /// (origin's tip then), as the rebase's state names it.
    std::optional<std::string> stopped_onto = std::nullopt;
    /// The worktree as a person reads its name ("'/home/ann/notes'").
    std::string shown_worktree = {};
};

/// Whether the outcome goes into the record at all. A refusal, bad input,
/// no git to run, nothing on origin to pull, or another git holding a ref
/// for a moment leaves the worktree as it was, and its record too.
[[nodiscard]] bool records_worktree_outcome(const PullError* error);

/// Applies the outcome to the worktree's record, taking `now` as the
/// current time. A look that found nothing new leaves a record that is well
/// as it is, so an idle tick writes nothing.
void apply_worktree_outcome(WorktreeRecord& record, const WorktreeOutcome& outcome, std::string_view now);

}  // namespace kiv
