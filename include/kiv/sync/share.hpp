// Sharing a branch of a worktree with origin: the person's switch, kept in
// the repository's own git config ("branch.NAME.kivPush", and
// "branch.NAME.kivPushNewFiles" for files git does not track yet), so that
// `git config` shows it and it moves with the repository; and a look at
// what stands in the way and at what a commit of kiv's would take now, file
// by file with the rule that holds any back. Read-only but for the switch;
// git runs through run_git or the caller's runner. Free functions.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>
#include <kiv/sync/settle.hpp>
#include <kiv/sync/share_rules.hpp>

namespace kiv {

/// What the person turned on for one branch.
struct ShareSetting {
    /// kiv commits and pushes the person's settled changes.
    bool on = false;
    /// Files git does not track yet go in too (.gitignore always holds).
    bool new_files = false;
    bool operator==(const ShareSetting&) const = default;
};

/// Writes the switch for `branch` into the repository's own config: on
/// sets both keys, off removes them. Fails with git's failure (step Check).
[[nodiscard]] std::expected<void, PullError> write_share_setting(const std::filesystem::path& top,
                                                                 const std::string& branch, ShareSetting setting,
                                                                 std::chrono::nanoseconds limit,
                                                                 const GitRunner& runner = nullptr);

/// Leaves `path` (as git names it from the worktree's top) out of kiv's
/// commits on `branch` from now on, or, with `out` false, lets it in
/// again; kept beside the switch. Letting in a file never left out is no
/// failure. Fails with git's failure (step Check).
[[nodiscard]] std::expected<void, PullError> leave_out_of_commits(const std::filesystem::path& top,
                                                                  const std::string& branch, const std::string& path,
                                                                  bool out, std::chrono::nanoseconds limit,
                                                                  const GitRunner& runner = nullptr);

/// A changed file, and what a commit of kiv's would do with it.
struct ShareCandidate {
    /// As git names it, from the worktree's top.
    std::string path;
    /// git tracks it; otherwise it is new, and goes in only with new_files.
    bool tracked = true;
    /// Deleted from the worktree: the commit would record the deletion.
    bool deleted = false;
    /// The rule that holds it back, when one does.
    std::optional<HoldBack> held = std::nullopt;
    /// An editor's lock or swap file stands beside it: it waits.
    bool open_in_editor = false;
    /// The person staged a change to it (git add): their own commit is in
    /// the making.
    bool staged = false;
    /// A new file that kiv's restore made beside one of the person's
    /// (is_kiv_copy): it waits until the person has looked at it and added
    /// it themselves, and is never taken as a new file.
    bool kiv_copy = false;
    /// Deleted, and its content stands again under this name, which git
    /// does not track: a rename. Its deletion goes in only with the new
    /// name.
    std::optional<std::string> renamed_to = std::nullopt;
    /// The person left it out of kiv's commits (leave_out_of_commits):
    /// it stays in the worktree, uncommitted, until they let it in again.
    bool left_out = false;
    bool operator==(const ShareCandidate&) const = default;
};

/// What a look at a worktree's branch found.
struct ShareLook {
    ShareSetting setting;
    /// What decides whether it may be shared now (refuse_share).
    ShareFacts facts;
    /// Every changed file, kiv's own files left out, in git's order.
    std::vector<ShareCandidate> files;
    /// The person signs their commits (commit.gpgSign).
    bool sign = false;
    /// The person chose how git runs ssh (core.sshCommand).
    bool own_ssh = false;
    /// The person keeps their hooks elsewhere (core.hooksPath).
    bool own_hooks = false;
    /// An LFS filter is configured (filter.lfs.clean or filter.lfs.process):
    /// only then does a "filter=lfs" attribute excuse a file's size.
    bool lfs_filter = false;
    /// The files the person left out of kiv's commits on this branch
    /// ("branch.NAME.kivLeaveOut", one a value), as git names them.
    std::vector<std::string> left_out = {};
    /// Each file the look read, as it stood just before it was read: a
    /// commit that finds a file so has the bytes the look judged.
    std::map<std::string, FileStamp, std::less<>> read_as = {};
};

/// What read_share_facts last read of git's configuration, with a stamp
/// of the files it came from (size and time): while they stand as they
/// stood, the next read runs no git. Kept by a caller that reads again and
/// again, such as a watch.
struct ShareConfigMemo {
    std::string stamp;
    std::string listed;
};

/// The switch and the facts alone, in one git run at most (none when
/// `memo` holds a read the config files still agree with): no file is
/// looked at, and `unmerged` is not read.
[[nodiscard]] std::expected<ShareLook, PullError> read_share_facts(const std::filesystem::path& top,
                                                                   std::chrono::nanoseconds limit,
                                                                   const GitRunner& runner = nullptr,
                                                                   ShareConfigMemo* memo = nullptr);

/// Looks at the branch checked out in the worktree `top`: the switch, the
/// facts refuse_share decides on (whether origin has the branch, as last
/// fetched), and the changed files with their verdicts (`size_limit` as
/// hold_back takes it). Files git does not track are listed when new files
/// are turned on, or when `new_files` asks for them. Reads each changed
/// file below the limit, never through a link; takes none of git's optional
/// locks. Fails with git's failure (step Check).
[[nodiscard]] std::expected<ShareLook, PullError> look_at_share(const std::filesystem::path& top,
                                                                std::chrono::nanoseconds limit,
                                                                std::uint64_t size_limit = large_file_limit,
                                                                const GitRunner& runner = nullptr,
                                                                ShareConfigMemo* memo = nullptr,
                                                                bool new_files = false);

/// The commits of the branch checked out that origin's branch, as last
/// fetched, lacks: what a push would publish besides a commit of kiv's.
struct Unpushed {
    /// Their subjects, newest first.
    std::vector<std::string> subjects;
};

/// The branch's commits that origin's `branch` lacks, in one git run.
/// Fails with git's failure (step Check), also when origin has no such
/// branch as last fetched.
[[nodiscard]] std::expected<Unpushed, PullError> unpushed_commits(const std::filesystem::path& top,
                                                                  const std::string& branch,
                                                                  std::chrono::nanoseconds limit,
                                                                  const GitRunner& runner = nullptr);

/// A file that one of the commits a push would publish adds or changes,
/// with the rule that holds it back, when one does.
struct CommittedFile {
    /// The first of those commits that has it so.
    std::string commit;
    std::string path;
    std::optional<HoldBack> held = std::nullopt;
    bool operator==(const CommittedFile&) const = default;
};

/// The files that the commits of `to` that `from` lacks add or change
/// (merges: what they hold that none of their parents does), each judged
/// as hold_back judges a file of the worktree, oldest commit first; each
/// content once. Content over `size_limit` is held back for its size: a
/// blob in a commit is never LFS's pointer's file. A handful of git runs
/// whatever the number of commits. Fails with git's failure (step Check).
[[nodiscard]] std::expected<std::vector<CommittedFile>, PullError> scan_commits(
    const std::filesystem::path& top, const std::string& from, const std::string& to, std::chrono::nanoseconds limit,
    std::uint64_t size_limit = large_file_limit, const GitRunner& runner = nullptr);

/// What stops a push for `held` (the held ones of scan_commits), and how
/// to go on, in words for the person; `base` names origin's tip
/// ("origin/main").
[[nodiscard]] std::string held_commits_text(const std::vector<CommittedFile>& held, std::string_view base);

/// The files a commit of kiv's would take from the look: tracked changes,
/// and new files when they are turned on (kiv's own copies never), none
/// held back, none open in an editor and none the person left out. New
/// leftovers (is_leftover) are not in the look at all.
[[nodiscard]] std::vector<std::string> files_to_commit(const ShareLook& look);

/// The renames whose deletion stays out of kiv's commits, as (old name,
/// new name): the new name is a new file that does not go in (new files
/// are not shared, or it is held back or open), and the deletion alone
/// would take the file from every other machine.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> renames_waiting(const ShareLook& look);

/// The files the look holds back from a commit of kiv's, each with its
/// rule: tracked ones, and new ones when they are turned on.
[[nodiscard]] std::vector<std::pair<std::string, HoldBack>> held_back_files(const ShareLook& look);

/// Whether kiv's own commits take every one of `files` once it has
/// settled: the branch is shared, and each is changed, tracked (or new
/// files are turned on), held back by no rule, left out by no choice of the
/// person's, no copy of kiv's, not staged by the person, and not open in an
/// editor.
[[nodiscard]] bool commits_take(const ShareLook& look, const std::vector<std::string>& files);

/// The message of kiv's commit: "kiv: 3 files from laptop", the paths in
/// its body, one a line, and the trailer. A path holding a control
/// character, C1, a line separator or a bidi control is quoted as git
/// quotes paths ("a\nb"), so that no path adds a line, a paragraph or a
/// trailer. Control characters in `machine` are left out; an empty name is
/// "this machine".
[[nodiscard]] std::string commit_message(const std::vector<std::string>& files, std::string_view machine);

/// A file that kiv merged origin's lines into, and that a save has since
/// brought back to the person's version from before the merge, exactly:
/// an editor that read the file before the merge wrote its old buffer
/// back, and origin's lines are gone from the file.
struct UndoneMerge {
    std::string path;
    /// The stash entry (commit id) that keeps the file as kiv merged it,
    /// the person's lines and origin's; empty while none could be made.
    std::string entry;
    /// Its name when it was made now ("stash@{0}"); empty otherwise.
    std::string entry_name = {};
    /// Found at this look: said now, and never again for this save.
    bool fresh = false;
    bool operator==(const UndoneMerge&) const = default;
};

/// The files of the worktree `top` whose merge a save undid, as kiv's
/// record of its merges tells them (none when it holds none, with no git
/// run). Each undo found for the first time gets a stash entry of kiv's
/// that holds the merged file, made under the worktree's pull lock
/// (waiting at most `lock_wait`; without it the entry waits for the next
/// look), and is `fresh` once. A record is forgotten once its file holds
/// anything else, or a commit took the file otherwise than kiv merged it.
/// Fails with git's failure (step Check).
[[nodiscard]] std::expected<std::vector<UndoneMerge>, PullError> look_for_undone_merges(
    const std::filesystem::path& top, std::chrono::nanoseconds limit, const GitRunner& runner = nullptr,
    std::chrono::milliseconds lock_wait = std::chrono::seconds(5));

/// A wait that stops every commit of kiv's, however long it lasts.
struct ShareWait {
    /// The files it waits on (the staged ones), or the commit (its id).
    std::vector<std::string> files = {};
    /// What waits and why: "sharing waits: ...".
    std::string text = {};
    /// The one thing to do, for the person.
    std::string hint = {};
    /// Passes by itself at the watch's next pull, with nothing to say yet.
    bool passing = false;
    bool operator==(const ShareWait&) const = default;
};

/// What stopped a commit or a push of kiv's. Nothing of the person's was
/// changed.
struct ShareError {
    using Kind = ShareFailure;
    Kind kind = Kind::GitFailed;
    /// Why, for Refused.
    std::optional<ShareRefusal> refusal = std::nullopt;
    /// For a person, in plain words: for HookRefused and Declined, the
    /// hook's or the server's own.
    std::string message = {};
    std::optional<GitRunError> git = std::nullopt;
    /// For HeldBack, the files held back in the commits to push.
    std::vector<CommittedFile> held = {};
    /// From commit_settled: the undone merges its look found for the
    /// first time (UndoneMerge::fresh), to be said all the same.
    std::vector<UndoneMerge> undone = {};
    /// For Staged: the staged files, and what to do (staged_wait).
    std::optional<ShareWait> wait = std::nullopt;
};

/// What a caller that commits and pushes again and again (a watch) keeps
/// from one call to the next, so that git is asked only what kiv does not
/// know already. One memory belongs to one worktree and one caller.
struct ShareMemory {
    /// The last look that left saves to settle, with the person's index
    /// and HEAD as they stood then.
    struct Earlier {
        ShareLook look;
        std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> index;
        std::string head_ref;
        std::string head_commit;
    };
    std::optional<Earlier> earlier = std::nullopt;
    /// A commit of kiv's made through this memory: the commit it went on,
    /// its tree, and the person's index as kiv left it.
    struct Own {
        std::string parent;
        std::string tree;
        std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> index;
    };
    /// By commit; only those not yet known to be on origin.
    std::map<std::string, Own, std::less<>> own = {};
};

struct CommitRequest {
    /// The worktree's top.
    std::filesystem::path worktree;
    /// This machine's name, for the message.
    std::string machine;
    /// How long no file to commit may have been saved (full precision).
    std::chrono::nanoseconds settle{std::chrono::seconds(10)};
    /// Each git command's limit.
    std::chrono::nanoseconds limit{std::chrono::seconds(30)};
    std::uint64_t size_limit = large_file_limit;
    /// How long to wait for another kiv's pull or commit in the worktree.
    std::chrono::milliseconds lock_wait{std::chrono::seconds(120)};
    /// Runs each git command instead of run_git_output, when set.
    GitRunner runner = nullptr;
    /// The last read of git's configuration, kept by the caller.
    ShareConfigMemo* memo = nullptr;
    /// When each file to commit was first seen as it is, kept by the
    /// caller across looks: a file stamped ahead of the clock then settles
    /// once it stays as it is for `settle`. Without one, each look is a
    /// first sight.
    SettleMemory* settle_memory = nullptr;
    /// The caller's memory across commits and pushes. With
    /// `nothing_else_told` (the platform told of no change since the last
    /// call), a look that left saves to settle is taken
    /// again with no git, as long as the person's index, HEAD and those
    /// files stand as they stood: the saves are judged by their times.
    ShareMemory* memory = nullptr;
    bool nothing_else_told = false;
};

struct CommitReport {
    /// The commit made, and the tip it went onto; nothing when nothing was
    /// committed.
    std::optional<std::string> commit = std::nullopt;
    std::optional<std::string> parent = std::nullopt;
    /// The files it took.
    std::vector<std::string> files = {};
    /// What the look found, the files held back or open included.
    ShareLook look = {};
    /// A file to commit was saved within the settle period, or changed
    /// between the two looks: nothing was committed; look again then.
    std::optional<std::chrono::system_clock::time_point> settle_until = std::nullopt;
    /// The commit stands, but the index could not be brought level with it
    /// (git's words): the committed changes show as staged and undone
    /// until 'git reset -q' runs.
    std::optional<std::string> index_behind = std::nullopt;
    /// Files whose merge a save undid (look_for_undone_merges): none of
    /// them goes in until the person saves it again.
    std::vector<UndoneMerge> undone = {};
    /// A commit of kiv's that cannot go now (own_commit_waits, in
    /// share_wait.hpp): nothing was committed, and the saves wait in the
    /// files to go with it. Its commit's id is in `files`.
    std::optional<ShareWait> own_waits = std::nullopt;
};

/// Commits the person's settled changes on the branch checked out, once
/// refuse_share allows it, nothing is staged, and no commit of kiv's waits
/// unpushed with no way to go (own_commit_waits): the files files_to_commit
/// takes, when none was saved within `settle` and two looks at them agree.
/// The commit is built in an index of kiv's own, after the pre-commit hook
/// agreed, with the person's identity and signature, and the branch moves
/// only if it still stands where it stood (compare-and-swap). The person's
/// index then takes the committed files, and nothing else; the files
/// themselves are never written. One commit at most; the person's own
/// commits are never touched.
[[nodiscard]] std::expected<CommitReport, ShareError> commit_settled(const CommitRequest& request);

struct PushRequest {
    /// The worktree's top.
    std::filesystem::path worktree;
    /// The push's limit.
    std::chrono::nanoseconds limit{std::chrono::seconds(60)};
    /// Runs each git command instead of run_git_output, when set.
    GitRunner runner = nullptr;
    /// The last read of git's configuration, kept by the caller.
    ShareConfigMemo* memo = nullptr;
    /// Records the push as the worktree's last action, for kiv undo; an
    /// undo's own push is not one to undo.
    bool record = true;
    /// The size above which a file in a commit to push stops the push.
    std::uint64_t size_limit = large_file_limit;
    /// The memory commit_settled kept: commits of kiv's own between
    /// origin's tip and the branch were judged when they were made, from
    /// the bytes they took, and are not read again.
    ShareMemory* memory = nullptr;
};

struct PushReport {
    /// The commit origin's branch now names, and the one it named before;
    /// nothing when there was nothing to push.
    std::optional<std::string> pushed = std::nullopt;
    std::optional<std::string> before = std::nullopt;
};

/// Pushes the branch checked out to its namesake on origin, once
/// refuse_share allows it and only when it is level with origin's branch
/// as last fetched (that tip is one of its commits): a fast-forward, never
/// forced in any way. Every commit of the branch that origin lacks goes,
/// the person's own included, once scan_commits holds back none of what
/// they add (HeldBack otherwise, naming the commit and the file). No prompt: with no prompt program, and ssh in
/// batch mode unless the person chose how git runs it, git fails at once
/// where origin wants credentials.
[[nodiscard]] std::expected<PushReport, ShareError> push_shared(const PushRequest& request);

/// What a round of pushing did, and what is left to say.
struct PushRound {
    /// The push that went through (nothing pushed when there was nothing
    /// to push); nothing when none did.
    std::optional<PushReport> pushed = std::nullopt;
    /// The failure of the last push tried, and the response to it.
    std::optional<ShareError> error = std::nullopt;
    ShareResponse response = ShareResponse::Quietly;
    /// origin moved while kiv pushed: it pulled and pushed once more.
    bool pushed_again = false;
    /// Pushes from the worktree stood stopped, and none was tried: the
    /// words they were stopped with.
    std::optional<std::string> stopped = std::nullopt;
    /// A stop that could not be recorded: the settings file's error.
    std::optional<std::string> not_recorded = std::nullopt;
};

/// One round of pushing a shared branch, as a watch does it after its
/// pull: nothing while the worktree's record says pushes stopped; a push;
/// when origin moved meanwhile, `pull_again` and, when it went through, one
/// push more; and when origin's server or its credentials said no, pushes
/// stopped in the record with git's words (decide_share_failure).
[[nodiscard]] PushRound push_round(const PushRequest& request, const std::function<bool()>& pull_again);

/// Records, in the worktree's record, that pushing from it stopped and
/// git's words why; pulls go on. Fails when the record cannot be written.
[[nodiscard]] std::expected<void, std::error_code> stop_pushing(const std::filesystem::path& top,
                                                               std::string_view words);

/// Lets pushes from the worktree go again, as the person asked.
[[nodiscard]] std::expected<void, std::error_code> resume_pushing(const std::filesystem::path& top);

}  // namespace kiv
