// What keeps a shared branch's commits from going out while it lasts, in
// words for the person, and when a watch says a lasting wait again. The
// staged files and the reminders are pure functions of a look and the
// clock; own_commit_waits asks git and kiv's record. Free functions, safe
// from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>
#include <kiv/sync/share.hpp>

namespace kiv {

// ShareWait, what a wait is, lives in share.hpp, where a commit reports one.

/// The person staged changes (git add) and has not committed them: kiv
/// commits nothing around their commit in the making. Nothing when no file
/// of the look is staged.
[[nodiscard]] std::optional<ShareWait> staged_wait(const ShareLook& look);

/// A commit of kiv's that origin lacks and that cannot go now: pushes from
/// the worktree stopped (origin refused), the pull waits for the person, or
/// the branch and origin's tip as last fetched went apart. While it waits
/// kiv makes no new commit: later saves stay in the files and go with it.
/// Nothing when no commit of kiv's waits, or when the one that waits can go
/// at the next push. A couple of git runs; none when the branch stands at
/// origin's tip, or when `memory` (commit_settled's) knows every commit
/// between them as one of kiv's own. Fails with git's failure (step Check).
[[nodiscard]] std::expected<std::optional<ShareWait>, PullError> own_commit_waits(
    const std::filesystem::path& top, const std::string& branch, std::chrono::nanoseconds limit,
    const GitRunner& runner = nullptr, const ShareMemory* memory = nullptr);

/// A commit of kiv's that origin's branch, as last fetched, lacks: one git
/// run (none when origin has no such branch). Fails with git's failure
/// (step Check).
[[nodiscard]] std::expected<std::optional<std::string>, PullError> own_commit_unpushed(
    const std::filesystem::path& top, const std::string& branch, std::chrono::nanoseconds limit,
    const GitRunner& runner = nullptr);

/// What to do once origin refused a push, for the person: the one command
/// that commits kiv's refused changes again without the file refused and
/// lets pushes go again, and, for any other refusal, the one that lets
/// pushes go again once it is dealt with.
[[nodiscard]] std::string refused_push_hint();

/// The kinds of lasting wait a watch reminds of, each at its own pace.
enum class Reminder {
    /// Staged changes stop every commit: every few minutes.
    Staged,
    /// Nothing goes out (a commit of kiv's waits): every few minutes.
    NothingGoesOut,
    /// A file open in an editor can be so all day: once, after half an
    /// hour, then every few hours.
    OpenInEditor,
};

/// How long after a wait began a watch says it for the time `said + 1`
/// (the first, at once, when `said` is 0).
[[nodiscard]] std::chrono::seconds say_at(Reminder kind, unsigned said) noexcept;

/// What a watch remembers of one lasting wait, to say it at its pace.
struct Reminded {
    std::string key = {};
    std::chrono::system_clock::time_point since = {};
    unsigned said = 0;
};

/// Whether to say the wait `key` now: at once when it is new (another key
/// than the one remembered, which then starts over), again when say_at
/// says so. Updates `memory` when it says.
[[nodiscard]] bool remind_now(Reminded& memory, Reminder kind, const std::string& key,
                              std::chrono::system_clock::time_point now);

}  // namespace kiv
