// A pull as a person asks for it from any folder of a worktree: find the
// worktree's top and branch and check that it can be pulled at all (nothing
// that writes runs before that), pull it a step at a time, and tell what
// arrived and what was set aside in the stash. Read-only git queries run
// through run_git, or through the caller's runner when it gives one, beside
// the pull's own steps where they do not depend on each other. Free
// functions: each returns only once every query it started has ended; nothing
// is cached. A runner given may be called from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/pull_types.hpp>
#include <kiv/sync/worktree_key.hpp>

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
    /// origin's URL, as configured.
    std::string origin_url;
};

/// The top of the worktree that holds `dir`, found with git: a NotAWorktree
/// refusal when there is none, or git's failure (step Check) when git
/// cannot answer (missing, out of time).
[[nodiscard]] std::expected<std::filesystem::path, PullError> find_worktree_top(
    const std::filesystem::path& dir, std::chrono::nanoseconds limit, const GitRunner& runner = nullptr);

/// Finds the worktree that holds `dir`, its checked-out branch (or `branch`
/// when given) and, with `check_origin`, checks that it has an origin remote
/// (a pull that asks origin first finds that out by asking). Each git query
/// is bounded by `limit`. Refusals: InvalidBranch, NotAWorktree,
/// DetachedHead, NoOrigin.
[[nodiscard]] std::expected<PullTarget, PullError> prepare_pull(
    const std::filesystem::path& dir, std::optional<std::string_view> branch,
    std::chrono::nanoseconds limit, bool check_origin = true, const GitRunner& runner = nullptr);

/// origin's URL as configured; nothing when there is no origin or git
/// cannot tell.
[[nodiscard]] std::optional<std::string> origin_url(const std::filesystem::path& top,
                                                    std::chrono::nanoseconds limit,
                                                    const GitRunner& runner = nullptr);

/// When a changed or untracked file of the worktree was last modified, kiv's
/// own files left out; nothing when no file is changed. One git run, which
/// takes none of git's optional locks, so a person's git is never kept from
/// its index.
[[nodiscard]] std::expected<std::optional<std::chrono::system_clock::time_point>, PullError> newest_change(
    const std::filesystem::path& top, std::chrono::nanoseconds limit, const GitRunner& runner = nullptr);

/// Names the entries a pull made (`stashed`, `kept_before_abort`) as the
/// stash names them now ("stash@{1}"), found by their commits: a later
/// entry, the pull's own or the person's, moves an earlier one down. A name
/// is cleared for an entry that is no longer in the stash.
void name_stash_entries(const std::filesystem::path& top, PullReport& report, std::chrono::nanoseconds limit,
                        const GitRunner& runner = nullptr);

/// How many subjects of the commits that arrived a summary names.
inline constexpr std::size_t arrived_subjects_shown = 3;

/// What a successful pull did.
struct PullSummary {
    /// What the pull itself reported.
    PullReport report;
    /// Commits of origin's branch that HEAD did not hold before; nothing when
    /// they could not be counted.
    std::optional<std::uint64_t> commits_arrived;
    /// Stash entries the pull made: the uncommitted work it set aside, and
    /// what it kept before aborting an unfinished rebase.
    std::size_t stash_entries = 0;
    /// Files changed in those entries, untracked ones included; nothing when
    /// they could not be listed.
    std::optional<std::size_t> stashed_files;
    /// Their names, as git lists them.
    std::vector<std::string> stashed_names = {};
    /// The stash entry the person's changes are in after the pull, as
    /// "git stash" names it ("stash@{0}"), when they are in one.
    std::optional<std::string> stash_name = std::nullopt;
    /// The subjects of the newest commits that arrived, newest first: at
    /// most `arrived_subjects_shown`.
    std::vector<std::string> arrived_subjects = {};
    /// The files those commits changed, as git names them.
    std::vector<std::string> arrived_files = {};
};

/// The options of a pull a person asks for (kiv pull): the new tip built
/// away from the worktree; a file they changed that also arrived merged
/// back, with conflict markers where both changed the same lines, once it
/// has not been saved for a second; a rebase that stops for them where
/// their commits and origin's conflict; no side wins a conflict silently;
/// asking origin starts no credential prompt.
[[nodiscard]] PullOptions person_pull_options();

/// The options of a pull nobody is watching (kiv watch): as
/// person_pull_options, but a changed file that also arrived is merged only
/// once it has not been saved for `settle` and merges without a conflict,
/// commits that conflict leave the worktree as it is.
[[nodiscard]] PullOptions unattended_pull_options(std::chrono::nanoseconds settle);

/// What a pull of the target did, for the words: its report, the stash
/// entries it left and their files, as the person names them.
[[nodiscard]] PullSummary summarize(const PullTarget& target, PullReport report,
                                    std::chrono::nanoseconds limit, const GitRunner& runner = nullptr);

/// The pull of the target, then the summary. The pull refuses once HEAD no
/// longer names the branch it named when the target was found. With
/// ChangedArrived::Merge, a file that also arrived and is being saved is
/// waited for (its settle period after its last save, ten times at most).
[[nodiscard]] std::expected<PullSummary, PullError> pull_target(const PullTarget& target,
                                                                PullOptions options = {});

}  // namespace kiv
