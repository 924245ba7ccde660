// Whether a rebase stands in a worktree, read from its git directories
// without running git. Free functions on the caller's thread.
#pragma once

#include <filesystem>

namespace kiv {

/// True when a rebase is in progress in the worktree's git directory (its
/// ".git" directory, or the one its ".git" file names).
[[nodiscard]] bool rebase_in_progress(const std::filesystem::path& worktree);

/// True when the worktree's ".git" is a file whose "gitdir:" directory holds
/// an in-progress rebase. The file is read as bytes, so a git directory
/// whose path is not UTF-8 is found too; a relative gitdir is taken from the
/// worktree.
[[nodiscard]] bool linked_rebase_in_progress(const std::filesystem::path& worktree);

}  // namespace kiv
