// A pull as a person asks for it from any folder of a worktree: find the
// worktree's top and branch and check that it can be pulled at all (nothing
// that writes runs before that), pull it with pull_branch, then tell what
// arrived and what was set aside in the stash. Read-only git queries run
// through run_git, side by side where they do not depend on each other, and
// the summary's beside the pull's own steps.
// Free functions: each returns only once every query it started has ended;
// nothing is cached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/sync.hpp>

namespace kiv {

/// A worktree found and checked: it can be pulled.
struct PullTarget {
    /// The worktree's top, where pull_branch expects ".git".
    std::filesystem::path top;
    /// The branch to fetch from origin.
    std::string branch;
    /// The branch HEAD named when the target was found (nothing when HEAD
    /// was detached): the pull refuses once the person has switched away.
    std::optional<std::string> head_branch;
    /// HEAD's commit before the pull; nothing on a branch with no commit yet.
    std::optional<std::string> head;
    /// The newest stash entry before the pull, if any.
    std::optional<std::string> stash_top;
};

/// Why a pull was not even started. Nothing was run that writes.
struct PullRefusal {
    enum class Kind { NotAWorktree, DetachedHead, InvalidBranch, NoOrigin };
    Kind kind;
    /// One line for a person, names and paths quoted.
    std::string message;
    bool operator==(const PullRefusal&) const = default;
};

/// A refusal, or git failing to answer the read-only questions (git missing,
/// a time-out).
using PrepareError = std::variant<PullRefusal, GitRunError>;

/// The top of the worktree that holds `dir`, found with git; a NotAWorktree
/// refusal when there is none.
[[nodiscard]] std::expected<std::filesystem::path, PrepareError> find_worktree_top(
    const std::filesystem::path& dir, std::chrono::nanoseconds limit);

/// Finds the worktree that holds `dir`, its checked-out branch (or `branch`
/// when given) and checks that it has an origin remote. Each git query is
/// bounded by `limit`.
[[nodiscard]] std::expected<PullTarget, PrepareError> prepare_pull(
    const std::filesystem::path& dir, std::optional<std::string_view> branch,
    std::chrono::nanoseconds limit);

/// What a successful pull did.
struct PullSummary {
    /// Commits of origin's branch that HEAD did not hold before; nothing when
    /// they could not be counted.
    std::optional<std::uint64_t> commits_arrived;
    /// Stash entries the pull made: the uncommitted work it set aside, and
    /// what it kept before aborting an unfinished rebase. Nothing when the
    /// stash could not be read.
    std::optional<std::size_t> stash_entries;
    /// Files changed in those entries, untracked ones included.
    std::size_t stashed_files = 0;
    /// What the pull did, as it reported it.
    PullReport report;
    bool operator==(const PullSummary&) const = default;
};

/// pull on the target, then the summary. The pull refuses once HEAD no
/// longer names the branch it named when the target was found.
[[nodiscard]] std::expected<PullSummary, PullError> pull_target(const PullTarget& target,
                                                                PullOptions options = {});

/// What a person can do about a failed pull.
enum class PullFailureKind {
    /// The rebase stopped on a conflict and stays in the worktree.
    Conflict,
    /// origin says the repository does not exist (or refuses the credentials).
    RemoteMissing,
    /// git is not on PATH.
    GitMissing,
    /// A git command ran out of time.
    Timeout,
    /// Another pull of the worktree was under way.
    Busy,
    Other,
};

/// Sorts a failure of pull_target on `top` into what a person can act on.
[[nodiscard]] PullFailureKind classify_pull_failure(const GitRunError& error,
                                                    const std::filesystem::path& top);

}  // namespace kiv
