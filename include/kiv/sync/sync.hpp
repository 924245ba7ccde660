// The branch sync engine: brings one branch of a worktree up to date with
// `origin` (recover an interrupted rebase, keeping whatever the abort would
// discard; stash; fetch; rebase onto origin/<branch>, so no upstream tracking
// is needed) and keeps the failure and retry bookkeeping in the settings
// store. Runs on the caller's thread; pulls of one worktree exclude each other
// through a lock in its git directory, across processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <kiv/git/run_git.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/bookkeeping.hpp>
#include <kiv/sync/pull_types.hpp>
#include <kiv/sync/rebase_state.hpp>
#include <kiv/sync/rules.hpp>

namespace kiv {

/// Recovers, stashes (never pops), fetches `branch` from origin and rebases
/// the worktree's current branch onto origin/<branch> with -X theirs, then
/// records the outcome. Returns the first failure: keeping work aside before
/// an abort, the abort, the fetch or the rebase. A branch that is not a valid
/// branch name, or a `worktree` that is not the top of a git worktree, runs
/// nothing and touches nothing. Another pull of the same worktree still under
/// way after `lock_wait` gives a "busy" failure. Throws FatalError, before any
/// git command runs, when the home directory cannot be resolved.
[[nodiscard]] std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                                           const std::filesystem::path& worktree,
                                                           const PullOptions& options = {});

/// Aborts a rebase that an earlier pull left unfinished (in .git or in the
/// git directory a ".git" file names) and counts the abort. Before the
/// abort, every change it would discard (hand-resolved conflicts included)
/// is kept as a stash entry; when that fails nothing is aborted and the
/// failure is returned. An abort that fails and leaves the rebase in place
/// is returned as well. True when a rebase was found and aborted.
[[nodiscard]] std::expected<bool, GitRunError> recover_interrupted_rebase(
    const std::filesystem::path& worktree, const PullOptions& options = {});

}  // namespace kiv
