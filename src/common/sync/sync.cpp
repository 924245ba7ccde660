// pull_branch and the recovery it names: a thin face over the engine's pull,
// its result folded into the runner's error type.
#include <kiv/sync/sync.hpp>

#include <kiv/sync/pull.hpp>

#include "sync/engine/session.hpp"

namespace kiv {

namespace fs = std::filesystem;

std::expected<void, GitRunError> pull_branch(std::string_view branch, const fs::path& worktree,
                                             const PullOptions& options) {
    auto pulled = pull(PullRequest{worktree, std::string(branch), options});
    if (!pulled) return std::unexpected(to_git_run_error(pulled.error()));
    return {};
}

std::expected<bool, GitRunError> recover_interrupted_rebase(const fs::path& worktree,
                                                            const PullOptions& options) {
    return detail::recover_any_rebase(worktree, options);
}

}  // namespace kiv
