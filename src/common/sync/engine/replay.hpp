// The update onto origin's branch built away from the worktree: the branch's
// own commits are replayed onto origin's tip in git's object database
// (merge-tree, commit-tree, fast-import), where no editor races with it, and
// update_away then brings the branch, the index and the worktree there
// (worktree_update.hpp). Runs through the pull's Session, on its thread.
// Internal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull_types.hpp>

#include "sync/engine/session.hpp"
// The update of the worktree, which update_away drives; its status_paths is
// read by the callers of this header too.
#include "sync/engine/worktree_update.hpp"

namespace kiv::detail {

inline constexpr std::string_view commit_conflict_name = "kiv-conflict";

/// What became of the update.
enum class AwayOutcome {
    /// The branch and the worktree are at the new tip (or nothing arrived).
    Done,
    /// The branch's own commits cannot be replayed away (merge commits) or
    /// conflict with origin's, and the caller asked for a rebase in the
    /// worktree then (rebase_on_conflict).
    RebaseInWorktree,
};

/// One commit of the branch's own, as git stores it.
struct OwnCommit {
    std::string id;
    std::string tree;
    std::string author_name;
    std::string author_email;
    /// "@<seconds> <zone>", as git reads a raw date back.
    std::string author_date;
    std::string encoding;
    std::string message;
};

/// A raw commit object's fields (git cat-file commit); nothing when it has
/// no tree or author line.
[[nodiscard]] std::optional<OwnCommit> parse_commit(std::string_view id, std::string_view raw);

/// The answer of "git merge-tree --write-tree --name-only --no-messages":
/// the tree, and the conflicted files when git said 1.
struct MergedTree {
    std::string tree;
    std::vector<std::string> conflicts;
};
[[nodiscard]] std::optional<MergedTree> parse_merge_tree(std::string_view out, int exit_code);

/// Brings the branch HEAD names onto origin/<branch>, away from the worktree.
[[nodiscard]] std::expected<AwayOutcome, PullError> update_away(Session& s, const std::string& branch,
                                                                PullReport& report);

/// The CommitsConflict refusal when the commits conflict that a watch was
/// told of still stand (origin's tip `tip` and HEAD unchanged); the mark is
/// dropped once either moved.
[[nodiscard]] std::optional<PullError> commits_still_conflict(const Session& s, const std::string& tip);

}  // namespace kiv::detail
