// The steps of a pull and what they share: how a git failure is sorted into
// what a person can act on, the limits that grow after a time-out, the
// stash narrowed to the person's files, and the recovery of a rebase a pull
// left stopped. Each step works through the pull's Session, on its thread.
// Internal: pull.cpp runs them in order.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull_types.hpp>

#include "sync/engine/step_support.hpp"

#include "sync/engine/session.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv::detail {

// The steps, each recording its failure.
[[nodiscard]] std::expected<void, PullError> stash(Session& s, PullReport& report);
[[nodiscard]] std::expected<void, PullError> fetch(Session& s, const std::string& branch,
                                                   PullReport& report);
/// The update onto origin's branch: a rebase, marked as the pull's own while
/// it may stop; a checkout on a branch with no commit yet; with
/// `keep_in_place`, a fast-forward where the branch holds nothing of its own,
/// and a stash only when git must have one.
[[nodiscard]] std::expected<void, PullError> rebase(Session& s, const std::string& branch,
                                                    PullReport& report, bool keep_in_place = false);

/// What of the person's an update of the worktree to `target` must move,
/// and what may stay where it is while git works: a file nothing upstream
/// changed is never set aside, even while an editor saves it.
struct InTheWay {
    /// Changes to paths git writes, and anything staged or unmerged (git
    /// rebase refuses to start over them, its abort resets them): set aside.
    std::vector<std::string> set_aside;
    /// Those of `set_aside` that git tracks.
    std::vector<std::string> tracked_aside;
    /// Tracked files changed in the worktree alone, at paths git never
    /// writes: git rebase refuses to start or go on over these too, and its
    /// abort resets them, so git is told to leave them be (skip-worktree)
    /// while kiv's rebase stands.
    std::vector<std::string> left;
};
/// The paths git writes are those that differ between HEAD and `target`,
/// with `replays_own` also those each commit of HEAD's own touches.
[[nodiscard]] std::expected<InTheWay, GitRunError> in_the_way(Session& s, const std::string& target,
                                                              bool replays_own);
/// The paths as git reads them from standard input with
/// --pathspec-file-nul: each taken as it is, never as a pattern.
[[nodiscard]] std::string literal_pathspecs(const std::vector<std::string>& paths);
/// Tells git, or stops telling it, to leave `paths` be (skip-worktree),
/// keeping their list in a file of ours while the bits are set.
[[nodiscard]] std::expected<void, GitRunError> leave_be(Session& s, const std::vector<std::string>& paths, bool on);

/// Shows git again the person's files that a pull killed during its rebase
/// left taken as unchanged.
void show_left_in_place(Session& s);

/// Asks origin for the branch's tip (report.origin_tip). True when the pull
/// can end here: the worktree holds that tip and no rebase stands stopped. A
/// WaitingForPerson refusal when `ours` stands stopped on that very tip and
/// the pull waits for the person.
[[nodiscard]] std::expected<bool, PullError> look(Session& s, const std::string& branch,
                                                  const std::optional<RebaseMark>& ours,
                                                  PullReport& report);

/// Puts the stash entry the pull made back, and drops it, when nothing that
/// arrived since `old_head` touches its files and its untracked files' paths
/// are free; else leaves it, writing nothing, and names the files.
void restore(Session& s, const std::optional<std::string>& old_head, PullReport& report);

/// Counts, on a thread of its own, the commits of origin's branch that
/// `old_head` does not hold.
[[nodiscard]] std::future<std::optional<std::uint64_t>> count_arrived(
    const Session& s, const std::string& branch, const std::optional<std::string>& old_head);

/// The worktree's own record after the pull: a success, a failure with its
/// schedule, or a wait for the person. Refusals leave it alone.
/// Nothing, or why the record could not be kept (the settings file cannot
/// be read or written).
[[nodiscard]] std::optional<std::string> record_worktree(const Session& s, const PullReport& report,
                                                         const PullError* error);

/// After the person ended a rebase of `mark`'s themselves: keeps under a
/// ref the newest commit they made on it that no ref holds, and names it.
[[nodiscard]] std::optional<std::string> keep_commits_left_on_no_branch(Session& s, const RebaseMark& mark);

/// Takes up the rebase an earlier pull left stopped in `state_dir`: with
/// keep_work_in_place, finished with the person's commits on it or ended
/// where they reset HEAD; else (and when they did neither) aborted, their
/// work and commits kept first.
[[nodiscard]] std::expected<void, PullError> recover_marked(Session& s,
                                                            const std::filesystem::path& state_dir,
                                                            RebaseMark mark, PullReport& report);

}  // namespace kiv::detail
