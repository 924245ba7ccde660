// A pull that tells what it did and, when it fails, what kind of failure it
// was and at which step, decided where it happened: the entry point for
// callers that speak to a person. It runs whole (pull) or a step at a time
// (Pull), so that a caller's own questions run between steps. pull_branch is
// this with the result folded into a GitRunError. Runs on the caller's
// thread; pulls of one worktree exclude each other through a lock in its git
// directory, across processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>

namespace kiv {

struct PullRequest {
    /// The top of the worktree.
    std::filesystem::path worktree;
    /// The branch to fetch from origin and rebase onto.
    std::string branch;
    PullOptions options;
};

/// A pull under way, run a step at a time. It holds the worktree's pull lock
/// from start() until it goes. Belongs to one thread.
class Pull {
public:
    /// The checks before anything is written: the branch, the worktree, the
    /// lock, the person's own operation and HEAD. Refuses as pull() does.
    /// Throws FatalError when the home directory cannot be resolved.
    [[nodiscard]] static std::expected<Pull, PullError> start(const PullRequest& request);

    Pull(Pull&& other) noexcept;
    Pull& operator=(Pull&& other) noexcept;
    Pull(const Pull&) = delete;
    Pull& operator=(const Pull&) = delete;
    ~Pull();

    /// Runs the next step, Recover, Stash, Fetch then Rebase (each records
    /// its failure; the rebase records its outcome), and says which it ran. A
    /// step with nothing to do (no stopped rebase to take up) ends at once.
    [[nodiscard]] std::expected<PullStep, PullError> next();
    /// True once the rebase has run, or a step failed.
    [[nodiscard]] bool finished() const noexcept;
    /// What the pull has done so far.
    [[nodiscard]] const PullReport& report() const noexcept;

private:
    struct State;
    explicit Pull(std::unique_ptr<State> state) noexcept;
    std::expected<void, PullError> run(PullStep step);
    std::unique_ptr<State> state_;
};

/// Recovers a rebase the pull itself left stopped, stashes, fetches and
/// rebases as pull_branch does, and records the outcome. Refuses, running
/// nothing that writes and recording nothing, when the person's own
/// operation is under way. Throws FatalError, before any git command runs,
/// when the home directory cannot be resolved.
[[nodiscard]] std::expected<PullReport, PullError> pull(const PullRequest& request);

/// The refusal of a branch name that is not a valid branch name, or nothing.
[[nodiscard]] std::optional<PullError> check_branch_name(std::string_view branch);

/// The failure as pull_branch reports it: git's own, or a Nonzero in git's
/// form ("fatal: <message>\n", exit status 128) for the library's refusals.
[[nodiscard]] GitRunError to_git_run_error(const PullError& error);

}  // namespace kiv
