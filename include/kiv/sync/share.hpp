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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>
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
};

/// The switch and the facts alone, in one git run: no file is looked at,
/// and `unmerged` is not read.
[[nodiscard]] std::expected<ShareLook, PullError> read_share_facts(const std::filesystem::path& top,
                                                                   std::chrono::nanoseconds limit,
                                                                   const GitRunner& runner = nullptr);

/// Looks at the branch checked out in the worktree `top`: the switch, the
/// facts refuse_share decides on (whether origin has the branch, as last
/// fetched), and the changed files with their verdicts (`size_limit` as
/// hold_back takes it). Reads each changed file below the limit, never
/// through a link; takes none of git's optional locks. Fails with git's
/// failure (step Check).
[[nodiscard]] std::expected<ShareLook, PullError> look_at_share(const std::filesystem::path& top,
                                                                std::chrono::nanoseconds limit,
                                                                std::uint64_t size_limit = large_file_limit,
                                                                const GitRunner& runner = nullptr);

/// The files a commit of kiv's would take from the look: tracked changes,
/// and new files when they are turned on, none held back and none open in
/// an editor.
[[nodiscard]] std::vector<std::string> files_to_commit(const ShareLook& look);

/// The trailer that marks a commit as kiv's, before the machine's name.
inline constexpr std::string_view commit_trailer = "Synced-by: kiv on ";

/// The message of kiv's commit: "kiv: 3 files from laptop", the paths in
/// its body, and the trailer.
[[nodiscard]] std::string commit_message(const std::vector<std::string>& files, std::string_view machine);

/// What stopped a commit of kiv's. Nothing of the person's was changed.
struct ShareError {
    enum class Kind {
        /// refuse_share said no; `refusal` says why.
        Refused,
        /// The person staged changes: their own commit is in the making.
        Staged,
        /// Another kiv pulls or commits in this worktree now.
        Busy,
        /// The pre-commit hook said no; `message` holds its words.
        HookRefused,
        /// git does not know who the person is, and may not guess.
        NoIdentity,
        /// The person signs their commits, and the signing program failed.
        SigningFailed,
        /// The branch moved, or HEAD left it, while the commit was made.
        BranchMoved,
        /// A push: origin's branch, as last fetched, holds commits the
        /// branch does not; a pull comes first.
        NotLevel,
        /// A push: origin moved meanwhile, and a fast-forward is all kiv
        /// pushes.
        NotFastForward,
        /// A push: origin's server said no (a hook, a protected branch,
        /// push protection); `message` holds its words.
        Declined,
        /// A push: origin wanted credentials, and kiv starts no prompt.
        Credentials,
        /// git ran out of time.
        Timeout,
        /// git failed otherwise, or could not answer (`git`).
        GitFailed,
    };
    Kind kind = Kind::GitFailed;
    std::optional<ShareRefusal> refusal = std::nullopt;
    /// For a person, in plain words.
    std::string message = {};
    std::optional<GitRunError> git = std::nullopt;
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
};

/// Commits the person's settled changes on the branch checked out, once
/// refuse_share allows it and nothing is staged: the files files_to_commit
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
/// the person's own included. No prompt: without a terminal, with no
/// prompt program, git fails at once where origin wants credentials.
[[nodiscard]] std::expected<PushReport, ShareError> push_shared(const PushRequest& request);

}  // namespace kiv
