#include <kiv/sync/rebase_state.hpp>

#include <algorithm>

#include "sync/repo/git_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// "Exists" as the file system reports it, links followed; a path that cannot
// be queried counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool rebase_in(const fs::path& git_dir) {
    return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

}  // namespace

bool rebase_in_progress(const fs::path& worktree) {
    return rebase_in(worktree / ".git") || linked_rebase_in_progress(worktree);
}

bool linked_rebase_in_progress(const fs::path& worktree) {
    const auto dirs = detail::linked_git_dirs(worktree);
    return std::any_of(dirs.begin(), dirs.end(), rebase_in);
}

}  // namespace kiv
