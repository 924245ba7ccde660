// The branch sync engine: brings one branch of a worktree up to date with
// `origin` (recover an interrupted rebase, stash, fetch, rebase onto
// origin/<branch>, so no upstream tracking is needed) and keeps the failure
// and retry bookkeeping in the settings store. Runs on the caller's thread and
// takes no lock; bookkeeping is not atomic against another writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "git/run_git.hpp"
#include "settings_store/settings_store.hpp"

namespace kiv {

/// Recovers, stashes (never pops), fetches `branch` from origin and rebases
/// the worktree's current branch onto origin/<branch> with -X theirs, then
/// records the rebase's outcome. Returns the fetch's or the rebase's failure.
/// A branch that is not a valid branch name runs nothing and touches nothing.
[[nodiscard]] std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                                           const std::filesystem::path& worktree);

/// True when `name` is a valid branch name by git's ref-format rules, so it
/// can be neither an option nor a refspec.
[[nodiscard]] bool is_valid_branch_name(std::string_view name) noexcept;

/// Aborts a rebase that an earlier pull left unfinished (in .git or in the
/// git directory a ".git" file names) and counts it. True when one was found.
bool recover_interrupted_rebase(const std::filesystem::path& worktree);

/// True when the worktree's ".git" is a file whose "gitdir:" directory holds
/// an in-progress rebase. A relative gitdir is taken from the worktree.
[[nodiscard]] bool linked_rebase_in_progress(const std::filesystem::path& worktree);

/// Raises the stored recovered_aborts by one (saturating); a save error is dropped.
void count_aborted_rebase();

/// Applies a rebase's outcome to `settings`, taking `now` as the current time.
void apply_pull_outcome(SyncSettings& settings,
                        const std::expected<std::string, GitRunError>& result,
                        std::string_view now);

/// Loads the record, applies the outcome at the current time and saves it;
/// a save error is dropped.
void record_pull_outcome(const std::expected<std::string, GitRunError>& result);

/// True when a rebase's error text says the remote repository does not exist.
[[nodiscard]] bool is_remote_404(std::string_view stderr_text) noexcept;

/// Delay before the next attempt: 60 s, 5 min, 15 min, 1 h, 6 h, then 1 day.
[[nodiscard]] std::chrono::seconds retry_delay(std::uint32_t step) noexcept;

/// `now` plus `delay` as UTC timestamp text; `now` unchanged when it does not parse.
[[nodiscard]] std::string next_retry_time(std::string_view now, std::chrono::seconds delay);

/// The current UTC time as timestamp text, the fraction cut.
[[nodiscard]] std::string now_timestamp();

}  // namespace kiv
