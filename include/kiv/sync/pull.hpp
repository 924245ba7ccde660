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
#include <kiv/sync/sync.hpp>

namespace kiv {

/// What a pull did, also when it failed part way.
struct PullReport {
    /// A rebase an earlier pull left stopped was aborted (or cleared).
    bool recovered_rebase = false;
    /// That rebase's state was half written, beyond what git can abort: it
    /// was removed and HEAD put back on the branch, which git leaves alone
    /// until a rebase completes.
    bool cleared_broken_rebase = false;
    /// The stash entry (commit id) holding what the person changed while that
    /// rebase stood stopped, when there was anything.
    std::optional<std::string> kept_before_abort;
    /// A ref ("refs/kiv/kept/...") holding commits made during that rebase
    /// that its branch does not hold: the person's resolutions.
    std::optional<std::string> kept_commits;
    /// The stash entry (commit id) that set the person's uncommitted work
    /// aside, when there was any.
    std::optional<std::string> stashed;
    /// The branch had no commit yet: origin's branch was checked out.
    bool checked_out = false;
    /// origin's tip, when the pull asked for it.
    std::optional<std::string> origin_tip;
    /// Nothing had arrived: the pull ended after asking origin.
    bool skipped = false;
    /// The branch moved forward in place, the person's files untouched.
    bool fast_forwarded = false;
    /// Commits of origin's branch that HEAD did not hold before the pull.
    std::optional<std::uint64_t> arrived;
    /// The stashed work was put back and its entry dropped.
    bool restored = false;
    /// Files of the stashed work that what arrived touches: the entry stays
    /// in the stash, and nothing of it was written into the worktree.
    std::vector<std::string> left_in_stash = {};
    /// The stash entry's name ("stash@{0}") when it was made.
    std::optional<std::string> stashed_as = std::nullopt;
    /// The name of the entry `kept_before_abort`, as the stash gives it.
    std::optional<std::string> kept_before_abort_as = std::nullopt;
    /// Why the pull's outcome could not be recorded (the settings file
    /// cannot be read or written); the pull itself stands.
    std::optional<std::string> not_recorded = std::nullopt;
    /// The new tip was built away from the worktree: this many of the
    /// branch's own commits were replayed onto origin's.
    std::optional<std::uint64_t> replayed = std::nullopt;
    /// Files the person had changed that also arrived, merged with what
    /// arrived without a conflict.
    std::vector<std::string> merged = {};
    /// Files where the person's lines and origin's differ: written with
    /// conflict markers, both sides' lines between them.
    std::vector<std::string> conflicted = {};
    /// Files the person changed that origin deleted: theirs stays, untracked.
    std::vector<std::string> kept_yours = {};
    /// The person's changes to files that also arrived were set aside alone
    /// (`stashed`) and merged back; what could not come back whole is in
    /// `left_in_stash`.
    bool merged_back = false;
    bool operator==(const PullReport&) const = default;
};

struct PullError {
    enum class Kind {
        /// Refusals: nothing was run that writes, and nothing recorded.
        InvalidBranch,
        /// The folder is not inside a git worktree at all.
        NotAWorktree,
        /// The path is a folder inside a worktree, not its top.
        NotWorktreeTop,
        /// HEAD names no branch, and none was named.
        DetachedHead,
        /// The worktree has no remote named origin.
        NoOrigin,
        /// The stash entry named is none of those kiv set aside.
        NoSuchEntry,
        Busy,
        /// The person's own rebase, git am, merge, cherry-pick, revert or bisect.
        OperationUnderWay,
        /// HEAD no longer names the branch the caller saw.
        BranchChanged,
        /// A rebase a pull left stopped waits for the person, and origin has
        /// not moved since (wait_for_person).
        WaitingForPerson,
        /// Failures, recorded in the settings.
        NoIdentity,
        GitMissing,
        Timeout,
        RemoteMissing,
        NoSuchBranch,
        /// The rebase stopped on a conflict and stays for the person.
        Conflict,
        GitFailed,
        /// replay_away: files the person changed also arrived, and are left
        /// alone for now (`conflicts` names them; `edited_at` says when the
        /// newest of them was saved, when it is still settling).
        WaitingForEdits,
        /// replay_away without rebase_on_conflict: the branch's own commits
        /// conflict with origin's (or cannot be replayed away); the worktree
        /// is left as it is until a tip moves (`conflicts` names the files).
        CommitsConflict,
        /// The branch kept moving under the pull (the person committing,
        /// resetting or switching): nothing of theirs was undone.
        BranchMoved,
    };
    Kind kind = Kind::GitFailed;
    PullStep step = PullStep::Check;
    /// git's own failure, when a git command failed.
    std::optional<GitRunError> git;
    /// One line for a person on what the library decided; empty when git's
    /// error says it all.
    std::string message;
    /// What the pull did before it failed.
    PullReport done = {};
    /// For a time-out: the limit that ran out, and the one the next attempt
    /// of the same step gets (longer for the fetch and the abort).
    std::chrono::nanoseconds limit{0};
    std::chrono::nanoseconds next_limit{0};
    /// For a conflict: the files git could not merge.
    std::vector<std::string> conflicts = {};
    /// For WaitingForEdits: when the newest of those files was saved, while
    /// it has not settled yet.
    std::optional<std::chrono::system_clock::time_point> edited_at = std::nullopt;
    bool operator==(const PullError&) const = default;
};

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
