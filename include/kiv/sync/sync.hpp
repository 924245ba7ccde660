// The branch sync engine: brings one branch of a worktree up to date with
// `origin` (recover an interrupted rebase, keeping whatever the abort would
// discard; stash; fetch; rebase onto origin/<branch>, so no upstream tracking
// is needed) and keeps the failure and retry bookkeeping in the settings
// store. Runs on the caller's thread; pulls of one worktree exclude each other
// through a lock in its git directory, across processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <kiv/git/run_git.hpp>
#include <kiv/settings_store/settings_store.hpp>

namespace kiv {

/// The steps of a pull, in order.
enum class PullStep {
    /// The checks before anything is written: branch, worktree, lock, HEAD.
    Check,
    /// Asking origin for the branch's tip (git ls-remote), with
    /// skip_when_up_to_date or wait_for_person.
    Look,
    /// Taking up a rebase an earlier pull left stopped.
    Recover,
    /// Setting the person's uncommitted work aside.
    Stash,
    Fetch,
    /// The rebase onto origin's branch (or, on a branch with no commit yet,
    /// the checkout of origin's; with keep_work_in_place, a fast-forward
    /// where the branch holds nothing of its own).
    Rebase,
    /// Putting the person's stashed work back, with keep_work_in_place.
    Restore,
};

/// "check", "look", "recover", "stash", "fetch", "rebase", "restore".
[[nodiscard]] std::string_view to_text(PullStep step) noexcept;

/// Time limits of one pull. The defaults suit a person's notes or configs;
/// a caller syncing something large may give more.
struct PullOptions {
    /// Each of the stash, the rebase and the commands that keep work aside.
    std::chrono::nanoseconds command_limit = std::chrono::seconds{30};
    /// The first fetch. After a fetch that ran out of time the next one of
    /// the same worktree gets twice as long, up to max_fetch_limit, so a
    /// large fetch can finish; a fetch that succeeds sets it back.
    std::chrono::nanoseconds fetch_limit = std::chrono::seconds{30};
    std::chrono::nanoseconds max_fetch_limit = std::chrono::minutes{10};
    /// The abort of a rebase that an earlier pull left unfinished. After an
    /// abort that ran out of time (a slow checkout filter) the next one gets
    /// twice as long, up to max_abort_limit.
    std::chrono::nanoseconds abort_limit = std::chrono::seconds{5};
    std::chrono::nanoseconds max_abort_limit = std::chrono::minutes{5};
    /// How long a pull waits for another pull of the same worktree to end.
    std::chrono::milliseconds lock_wait = std::chrono::seconds{120};
    /// The branch HEAD named when the caller chose to pull: when set, the
    /// pull refuses, before the stash and again before the rebase, once HEAD
    /// names another (the person switched branches meanwhile).
    std::optional<std::string> head_branch = std::nullopt;

    // Policies for a pull that a person leaves running on the worktree they
    // edit. All off by default, as pull_branch has it.

    /// Ask origin for the branch's tip first: when the worktree already holds
    /// it and no rebase of a pull stands stopped, the pull ends there, having
    /// written and fetched nothing.
    bool skip_when_up_to_date = false;
    /// Fetch first; where the branch holds no commit of its own, fast-forward
    /// in place, which keeps uncommitted and untracked files where they are;
    /// stash only when git must, and put the stash back after when nothing
    /// that arrived touches it.
    bool keep_work_in_place = false;
    /// Leave a rebase that a pull left stopped to the person while origin's
    /// tip is still the one it stopped on: the pull refuses with
    /// WaitingForPerson rather than aborting it.
    bool wait_for_person = false;
    /// Also keep the worktree's own record (WorktreeRecord).
    bool record_worktree = false;
    /// Asking origin starts no credential prompt program (GIT_ASKPASS,
    /// core.askPass, SSH_ASKPASS): nobody may be there to answer, and it
    /// would hold every look until the time limit. A credential helper or
    /// an ssh agent still answers.
    bool never_prompt = false;
    /// The fetch reports its transfer on standard error (--progress) though
    /// nobody watches it: a fetch that runs out of time is then known to
    /// have been receiving, rather than waiting on an origin that never
    /// answered (GitRunError::Timeout keeps what git wrote).
    bool fetch_progress = false;
    /// Count the commits that arrive (PullReport::arrived), beside the rebase.
    bool count_arrived = false;

    /// With keep_work_in_place: build the new tip of the branch away from
    /// the worktree (each commit of the branch's own replayed onto origin's
    /// with git merge-tree and git commit-tree), move the branch only if
    /// nobody else moved it meanwhile, and bring the worktree from the old
    /// tip to the new one path by path (git read-tree -m -u), so that a file
    /// nothing upstream changed is never opened, and one the person changed
    /// is never overwritten.
    bool replay_away = false;
    /// With replay_away, when the branch's own commits conflict with
    /// origin's, or cannot be replayed away (merge commits): start a rebase
    /// in the worktree that stops for the person, as a person's "git pull
    /// --rebase" would. Without it the worktree is left alone and the pull
    /// fails with CommitsConflict, naming the commits and files.
    bool rebase_on_conflict = false;
    /// With replay_away, what becomes of a file the person changed that also
    /// arrived.
    enum class ChangedArrived {
        /// Leave it alone: the pull fails with WaitingForEdits.
        Wait,
        /// Once it has not been saved for `settle`, and only if the person's
        /// changes and origin's merge without a conflict: set it aside, update,
        /// merge it back. Otherwise as Wait.
        MergeWhenClean,
        /// Once settled, set it aside, update, and merge it back, writing
        /// conflict markers where both sides changed the same lines.
        Merge,
    };
    ChangedArrived changed_arrived = ChangedArrived::Merge;
    /// How long a changed file that also arrived must not have been saved
    /// before it is set aside (full file-time precision).
    std::chrono::nanoseconds settle{0};
    /// The rebase's strategy option "theirs": where the branch's own commits
    /// and origin's change the same lines, the branch's win and origin's are
    /// dropped without a word. pull_branch has it; a caller that merges a
    /// person's notes turns it off, and conflicts then stop for the person.
    bool own_commits_win = true;
    /// Runs each git command instead of run_git_output, when set: a seam for
    /// tests that play the person between two of the pull's commands.
    GitRunner runner = nullptr;
};

/// Recovers, stashes (never pops), fetches `branch` from origin and rebases
/// the worktree's current branch onto origin/<branch> with -X theirs, then
/// records the outcome. Returns the first failure: keeping work aside before
/// an abort, the abort, the fetch or the rebase. A branch that is not a valid
/// branch name, or a `worktree` that is not the top of a git worktree, runs
/// nothing and touches nothing. Another pull of the same worktree still under
/// way after `lock_wait` gives a "busy" failure. Throws FatalError, before any
/// git command runs, when the home directory cannot be resolved.
[[nodiscard]] std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                                           const std::filesystem::path& worktree,
                                                           const PullOptions& options = {});

/// True when `name` is a valid branch name by git's ref-format rules, so it
/// can be neither an option nor a refspec.
[[nodiscard]] bool is_valid_branch_name(std::string_view name) noexcept;


/// Aborts a rebase that an earlier pull left unfinished (in .git or in the
/// git directory a ".git" file names) and counts the abort. Before the
/// abort, every change it would discard (hand-resolved conflicts included)
/// is kept as a stash entry; when that fails nothing is aborted and the
/// failure is returned. An abort that fails and leaves the rebase in place
/// is returned as well. True when a rebase was found and aborted.
[[nodiscard]] std::expected<bool, GitRunError> recover_interrupted_rebase(
    const std::filesystem::path& worktree, const PullOptions& options = {});


/// True when a rebase is in progress in the worktree's git directory (its
/// ".git" directory, or the one its ".git" file names).
[[nodiscard]] bool rebase_in_progress(const std::filesystem::path& worktree);

/// True when the worktree's ".git" is a file whose "gitdir:" directory holds
/// an in-progress rebase. The file is read as bytes, so a git directory
/// whose path is not UTF-8 is found too; a relative gitdir is taken from the
/// worktree.
[[nodiscard]] bool linked_rebase_in_progress(const std::filesystem::path& worktree);

/// Raises the stored recovered_aborts by one (saturating) under the settings
/// lock; a save error is dropped.
void count_aborted_rebase();



/// Applies the outcome at the current time to the stored record under the
/// settings lock; a save error is dropped.
void record_pull_outcome(const std::expected<std::string, GitRunError>& result);

/// True when git's error text says the remote repository does not exist.
[[nodiscard]] bool is_remote_404(std::string_view stderr_text) noexcept;




}  // namespace kiv
