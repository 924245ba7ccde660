// The types a pull is told and tells with: its steps, its options, what it
// did and how it failed. The engine, the pull_branch facade and the command
// all speak them; nothing here runs anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/git_runner.hpp>
#include <kiv/sync/settle.hpp>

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
    /// The fetch's limit is on silence: it ends when nothing arrived from
    /// git for this long, however long the transfer runs, as git's own
    /// http.lowSpeedTime does. What arrives is git's progress, with
    /// fetch_progress or progress; without either, git writes nothing until
    /// it is done, and the limit is then in effect one on the whole fetch,
    /// as pull_branch has always had it. After a fetch
    /// that ran out of time the next one of the same worktree gets twice
    /// as long, up to max_fetch_limit, for an origin that thinks long
    /// before it sends; a fetch that succeeds sets it back.
    std::chrono::nanoseconds fetch_limit = std::chrono::seconds{30};
    std::chrono::nanoseconds max_fetch_limit = std::chrono::minutes{10};
    /// However live, a fetch ends this long after it started
    /// (GitRunOptions::overall_limit says why an hour).
    std::chrono::nanoseconds fetch_overall_limit = std::chrono::hours{1};
    /// When set, the fetch asks git for its progress (--progress) and hands
    /// over each line git writes to its standard error as it arrives
    /// ("Receiving objects:  45% (9/20), 3.20 MiB | 400.00 KiB/s"), without
    /// its line end, on the thread that runs the pull. The text is git's and
    /// origin's ("remote: ..."), as they wrote it: escape it before showing it.
    std::function<void(std::string_view)> progress = nullptr;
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
    /// answered (GitRunError::Timeout keeps what git wrote); and a live
    /// transfer keeps writing, so that fetch_limit, a limit on silence,
    /// ends only a transfer that stalled.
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
    /// When each such file was first seen as it is, across the pulls of one
    /// caller (the watch's, or kiv pull's waits): a file stamped ahead of
    /// the clock then settles once it stays as it is for `settle`. Without
    /// one, each pull's look is a first sight.
    std::shared_ptr<SettleMemory> settle_memory = nullptr;
    /// The rebase's strategy option "theirs": where the branch's own commits
    /// and origin's change the same lines, the branch's win and origin's are
    /// dropped without a word. pull_branch has it; a caller that merges a
    /// person's notes turns it off, and conflicts then stop for the person.
    bool own_commits_win = true;
    /// Runs each git command instead of run_git_output, when set: a seam for
    /// tests that play the person between two of the pull's commands.
    GitRunner runner = nullptr;
};

/// A file where this machine's lines and another machine's collide, after
/// kiv took its own unpublished commit of this machine's saves back into
/// the files: each side by the machine's name and the time (HH:MM, local)
/// of the commit that brought it.
struct MachineConflict {
    std::string path;
    std::string this_machine;
    std::string this_time;
    std::string other_machine;
    std::string other_time;
    bool operator==(const MachineConflict&) const = default;
};

/// A file that is not text (or that git's attributes keep from merging)
/// changed on this machine and on another: this machine's version stays at
/// `path`, the other's beside it at `copy`, named for that machine and the
/// time (UTC) of the commit that brought it.
struct SideCopy {
    std::string path;
    std::string copy;
    std::string other_machine;
    /// Both versions are text, kept from merging by git's attributes.
    bool text = false;
    bool operator==(const SideCopy&) const = default;
};

/// A collision that is not lines against lines, and how the pull settled
/// it. Between machines each side is named (`sides`); for a pull of the
/// person's own uncommitted work the machine names are empty.
struct FileCollision {
    enum class Kind {
        /// Deleted on this machine, edited on the other: the edit is in
        /// the file, the deletion said.
        DeletedHere,
        /// Edited on this machine, deleted on the other: the edit is in the
        /// file, tracked, and shared with the next commit.
        DeletedThere,
        /// A file on this machine where the other has a folder: the folder
        /// is in place, the file kept in the entry (`left_in_stash`).
        FolderThere,
        /// A folder on this machine where the other has a file: the file is
        /// in place, the folder's files kept in the entry.
        FileThere,
        /// Both changed a file that is not text: origin's is in place, this
        /// machine's kept in the entry.
        NotText,
    };
    Kind kind = Kind::DeletedHere;
    /// `sides.path` is the name both hold (for a folder against a file,
    /// the file's name).
    MachineConflict sides;
    bool operator==(const FileCollision&) const = default;
};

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
    /// An entry an earlier pull set aside and could not put back, left in
    /// the stash because the person has saved its files again since: the
    /// pull went on with their newer saves. Its commit id, and its name.
    std::optional<std::string> earlier_kept = std::nullopt;
    std::optional<std::string> earlier_kept_as = std::nullopt;
    /// Why the pull's outcome could not be recorded (the settings file
    /// cannot be read or written); the pull itself stands.
    std::optional<std::string> not_recorded = std::nullopt;
    /// The new tip was built away from the worktree: this many of the
    /// branch's own commits were replayed onto origin's.
    std::optional<std::uint64_t> replayed = std::nullopt;
    /// Files the person had changed that also arrived, merged with what
    /// arrived without a conflict.
    std::vector<std::string> merged = {};
    /// Of those, the files where both sides had added lines at the same
    /// place (or merge=union asked for it): both kept, origin's first.
    std::vector<std::string> both_kept = {};
    /// Files where the person's lines and origin's differ: written with
    /// conflict markers, both sides' lines between them.
    std::vector<std::string> conflicted = {};
    /// Files the person changed that origin deleted: theirs stays, untracked.
    std::vector<std::string> kept_yours = {};
    /// Files the person saved (or removed) while kiv merged them back,
    /// after git's update wrote origin's version: their save stands, written
    /// over by nothing, without origin's lines, which are in the commit
    /// checked out; their version from before the pull stays in the entry
    /// (also in `left_in_stash`).
    std::vector<std::string> saved_meanwhile = {};
    /// Files that are a symbolic link on some side (the person's, origin's
    /// or the one before): never merged as text, and never written through.
    /// Origin's version is checked out as git checks it out; the person's
    /// stays in the entry (also in `left_in_stash`).
    std::vector<std::string> linked = {};
    /// The person's changes to files that also arrived were set aside alone
    /// (`stashed`) and merged back; what could not come back whole is in
    /// `left_in_stash`.
    bool merged_back = false;
    /// The person committed on kiv's stopped rebase: kiv finished it with
    /// 'git rebase --continue' rather than abort it, and this many of their
    /// commits went onto the branch with it.
    std::uint64_t carried_commits = 0;
    /// The person reset HEAD on kiv's stopped rebase: kiv ended the rebase
    /// there and moved the branch to this commit, rather than undo it.
    std::optional<std::string> honoured_reset = std::nullopt;
    /// kiv's own commits of the person's saves that nobody had yet and that
    /// collided with what arrived: taken back into the files (no commit of
    /// them stays), the branch now at origin's tip.
    std::uint64_t taken_back = 0;
    /// Of `conflicted`, the files whose markers name the machines.
    std::vector<MachineConflict> machine_conflicts = {};
    /// Files no merge of lines can join, changed on both machines:
    /// this machine's version kept in place, the other's as a copy beside it.
    std::vector<SideCopy> side_copies = {};
    /// The collisions of other kinds than lines against lines, each by its
    /// kind, as settled.
    std::vector<FileCollision> collisions = {};
    /// A file now waits for the person: it holds conflict markers, or a
    /// link on some side kept the person's version out of it.
    [[nodiscard]] bool waits_for_person() const { return !conflicted.empty() || !linked.empty(); }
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

}  // namespace kiv
