// What a commit of kiv's may take from a worktree whose branch the person
// chose to share, and whether the branch may be shared at all: the files it
// holds back (a name secrets go by, a credential inside, too large, a whole
// block of conflict markers), the files an editor still has open (its lock
// or swap file beside them), the leftovers that are nobody's work (backups,
// swap files, the system's own, the copies kiv's restore makes), and the
// states of the repository in which kiv neither commits nor pushes. Pure
// functions of what the caller read; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

/// Why a changed file stays out of kiv's commit.
enum class HoldBack {
    /// Its name is one that secrets go by (".env", "id_ed25519", "*.pem").
    SecretName,
    /// It holds a credential: a private key, a provider's token, a password
    /// (find_secret).
    SecretContent,
    /// It is larger than the limit, and no LFS filter takes it.
    TooLarge,
    /// It holds conflict markers: a merge nobody has finished.
    ConflictMarkers,
};

/// The size above which a file is held back unless LFS takes it: 50 MB.
inline constexpr std::uint64_t large_file_limit = 50'000'000;

/// A changed file as the caller found it.
struct CandidateFile {
    /// Its path in the worktree, as git names it ("notes/todo.md").
    std::string_view path;
    std::uint64_t size = 0;
    /// A "filter=lfs" attribute covers it and an LFS filter is configured:
    /// git stores a pointer, not it. Its content is scanned all the same.
    bool lfs = false;
    /// What it holds; for a file over the limit, what the caller read of it.
    std::string_view content = {};
    /// For a file too large to pass whole: what content_hold_back found in
    /// the pieces the caller read it in. Takes the place of `content`.
    std::optional<HoldBack> content_held = std::nullopt;
};

/// Why the file stays out of the commit, or nothing when it may go in.
[[nodiscard]] std::optional<HoldBack> hold_back(const CandidateFile& file,
                                                std::uint64_t size_limit = large_file_limit) noexcept;

/// What the bytes alone hold back: a credential (find_secret), or a whole
/// block of conflict markers (opening, middle and closing markers in that
/// order, each at the start of a line). For a caller that reads a large
/// file in pieces.
[[nodiscard]] std::optional<HoldBack> content_hold_back(std::string_view content) noexcept;

/// The rule in words, for "kiv status": "its name is one secrets go by".
[[nodiscard]] std::string_view hold_back_text(HoldBack why) noexcept;

/// True for the files editors keep beside what they have open: LibreOffice's
/// ".~lock.NAME#", vim's ".NAME.swp" (".swo", ".swx"), Office's "~$NAME",
/// Emacs's "#NAME#" and ".#NAME". Never committed.
[[nodiscard]] bool is_editor_file(std::string_view name) noexcept;

/// True for what editors and systems leave behind, never the person's work:
/// backups ("*~", ".orig", ".rej", ".bak", ".tmp", a merge tool's
/// "_BACKUP_1234" copies), swap files (vim, Kate), lock files, ".DS_Store",
/// "Thumbs.db", "desktop.ini". A new file of such a name is left out of
/// kiv's commits; the list is here and nowhere else.
[[nodiscard]] bool is_leftover(std::string_view name) noexcept;

/// True for a copy that `kiv restore` made beside a file ("daily (your
/// copy).md", "daily (your copy 2).md"): kiv shares it only once the person
/// has looked at it and added it themselves.
[[nodiscard]] bool is_kiv_copy(std::string_view name) noexcept;

/// True when one of `beside` (the names in the file's folder) is an
/// editor's lock or swap file for the file named `name`: it is still open,
/// and may be half saved.
[[nodiscard]] bool open_in_editor(std::string_view name, std::span<const std::string> beside) noexcept;

/// What the caller read of the repository before sharing a branch.
struct ShareFacts {
    /// The person turned sharing on for this branch of this worktree.
    bool opted_in = false;
    /// The branch checked out; empty when HEAD is detached.
    std::string branch;
    /// origin has a branch of that name.
    bool on_origin = false;
    /// The branch's configured upstream (branch.NAME.remote and .merge),
    /// branch.NAME.pushRemote and remote.pushDefault, as configured.
    std::optional<std::string> upstream_remote = std::nullopt;
    std::optional<std::string> upstream_merge = std::nullopt;
    std::optional<std::string> push_remote = std::nullopt;
    std::optional<std::string> push_default = std::nullopt;
    /// The person's rebase, merge, git am, cherry-pick, revert or bisect
    /// that stands, named so ("merge"), when one does.
    std::optional<std::string> operation = std::nullopt;
    /// That operation is a rebase kiv started (kiv pull's, stopped on a
    /// conflict), not the person's own.
    bool own_rebase = false;
    /// Unmerged entries stand in the index.
    bool unmerged = false;
};

/// The trailer that marks a commit as kiv's, before the machine's name.
inline constexpr std::string_view commit_trailer = "Synced-by: kiv on ";

/// Whether a commit's message is one of kiv's: its last paragraph holds
/// kiv's trailer.
[[nodiscard]] bool is_kivs_commit(std::string_view message) noexcept;

/// Whether a commit's subject is as kiv words its own ("kiv: 3 files from
/// laptop"), where only the subject is known (git's words on a rebase that
/// stopped name the commit by it).
[[nodiscard]] bool is_kivs_subject(std::string_view subject) noexcept;

/// Why kiv neither commits nor pushes.
enum class ShareRefusal {
    NotOptedIn,
    DetachedHead,
    NotOnOrigin,
    OtherUpstream,
    OtherPushRemote,
    OtherPushDefault,
    OperationUnderWay,
    Unmerged,
};

/// Why the branch may not be shared now, or nothing when it may: it must be
/// opted in, checked out, on origin under its own name, and every setting
/// that says where a push goes must say origin and that name.
[[nodiscard]] std::optional<ShareRefusal> refuse_share(const ShareFacts& facts) noexcept;

/// The refusal in words, naming what stands in the way and what to do.
[[nodiscard]] std::string share_refusal_text(ShareRefusal why, const ShareFacts& facts);

/// What stopped a commit or a push of kiv's.
enum class ShareFailure {
    /// refuse_share said no.
    Refused,
    /// The person staged changes: their own commit is in the making.
    Staged,
    /// Another kiv pulls or commits in this worktree now.
    Busy,
    /// The pre-commit hook said no.
    HookRefused,
    /// git does not know who the person is, and may not guess.
    NoIdentity,
    /// The person signs their commits, and the signing program failed.
    SigningFailed,
    /// The branch moved, or HEAD left it, while the commit was made.
    BranchMoved,
    /// A push: origin's branch, as last fetched, holds commits the branch
    /// does not; a pull comes first.
    NotLevel,
    /// A push: origin moved meanwhile, and a fast-forward is all kiv pushes.
    NotFastForward,
    /// A push: a commit of the person's that origin lacks adds a file that
    /// kiv holds back (a secret, conflict markers, too large).
    HeldBack,
    /// A push: origin's server said no (a hook, a protected branch, push
    /// protection).
    Declined,
    /// A push: origin wanted credentials, and kiv starts no prompt.
    Credentials,
    /// git ran out of time.
    Timeout,
    /// git failed otherwise, or could not answer.
    GitFailed,
};

/// What a watch does when its commit or push did not go through.
enum class ShareResponse {
    /// Look again at the next tick and say nothing: it passes by itself
    /// (another kiv at work, the branch moved under the commit, a pull that
    /// has not yet brought the branch level).
    Quietly,
    /// Say it once, and look again at each tick: it lasts until the person
    /// changes something (a refusal, their staged changes, their hook, their
    /// identity or signing program).
    SayOnce,
    /// origin moved while kiv pushed: pull, then push once more.
    PullAndPushAgain,
    /// Say it once, and push again at the next tick: origin moved again, or
    /// git ran out of time or failed.
    BackOff,
    /// Stop pushing this worktree, keep pulling, and push again only once
    /// the person says so: origin's server or its credentials said no, and
    /// asking again would only be refused again.
    StopPushing,
};

/// The response to `failure`; `pushed_again` is true when it came from the
/// one push that follows a not-fast-forward and its pull.
[[nodiscard]] ShareResponse decide_share_failure(ShareFailure failure, bool pushed_again) noexcept;

}  // namespace kiv
