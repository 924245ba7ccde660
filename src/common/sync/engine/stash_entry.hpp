// One stash entry dropped by its commit, never by a position read earlier:
// the stash names its entries by position only, and a stash the person makes
// between kiv's look and kiv's drop moves them all down by one. Free
// functions over the caller's git; as thread-safe as it is. Internal.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>

namespace kiv::detail {

/// git with these arguments, in the worktree the caller means; its trimmed
/// output, or why not.
using StashGit = std::function<std::expected<std::string, GitRunError>(std::vector<std::string>)>;

/// Drops the entry whose commit is `id`, wherever it stands now. Should an
/// entry of the person's land between the look and the drop, the entry
/// dropped is theirs: it goes straight back, and kiv looks again. False
/// when no entry is `id`, git fails, or the person kept winning that race.
[[nodiscard]] bool drop_stash_entry(const StashGit& git, std::string_view id);

}  // namespace kiv::detail
