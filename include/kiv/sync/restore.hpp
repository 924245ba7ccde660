// The work kiv set aside in the stash ("git stash push --include-untracked"
// with a message that starts "kiv: "), listed and brought back. Tracked
// changes come back by git's three-way merge with the files as they are now;
// untracked files go back where their name is free and beside it otherwise,
// so nothing the person has now is overwritten. An entry is dropped only
// when all of it is back without a conflict. Free functions on the caller's
// thread; each git run is bounded by the caller's limit; nothing is cached.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kiv/sync/pull.hpp>

namespace kiv {

/// A stash entry kiv made.
struct SetAsideEntry {
    /// As git stash names it: "stash@{0}".
    std::string name;
    /// The stash commit's full id.
    std::string commit;
    /// git's subject for it: "On main: kiv: pull from origin/main".
    std::string message;
    /// When it was made (the stash commit's committer time); nothing when
    /// git's answer cannot be read as a time.
    std::optional<std::chrono::sys_seconds> time;
    /// The tracked files it changed, then the untracked files it holds, as
    /// git names them (paths with "/", bytes as git stores them). For an
    /// entry that is not applicable: the files of its tree that differ from
    /// its base, or from HEAD once the base is gone.
    std::vector<std::string> files;
    /// False when git can no longer apply it: one of its parents, its tree
    /// or its untracked files' tree is gone (a "git gc --prune=now" while it
    /// was being made). Only what its own tree still holds can come back.
    bool applicable = true;
    bool operator==(const SetAsideEntry&) const = default;
};

/// kiv's stash entries in the worktree at `top`, newest first; the person's
/// own entries are left out. At most three git runs, whatever the number of
/// entries, and one more for an entry whose first parent and HEAD are both
/// gone.
[[nodiscard]] std::expected<std::vector<SetAsideEntry>, PullError> set_aside_entries(
    const std::filesystem::path& top, std::chrono::nanoseconds limit);

/// What restore_set_aside brought back, each file as git names it.
struct RestoreReport {
    /// The entry: "stash@{N}".
    std::string entry;
    /// Tracked files back, merged cleanly with the files as they are now.
    std::vector<std::string> merged;
    /// Tracked files back with conflict markers where the entry's lines and
    /// today's differ; git's index holds them as unmerged, as after
    /// "git stash pop".
    std::vector<std::string> conflicted;
    /// Files written where they were: untracked ones, and for an entry that
    /// is not applicable those of its tree. A file already there with the
    /// same content counts as placed.
    std::vector<std::string> placed;
    /// Files whose name is taken now by something else: (its name, the
    /// name it was written under, "daily (your copy).md").
    std::vector<std::pair<std::string, std::string>> beside;
    /// Tracked files changed since the entry was made, which git would not
    /// merge into (a file that holds conflict markers from a pull, say):
    /// the entry's version of each tracked file is written as for a file
    /// whose name is taken, and the entry stays.
    std::vector<std::string> changed_since;
    /// Files of the entry whose content git can no longer read.
    std::vector<std::string> unreadable;
    /// The entry was dropped: everything is back without a conflict.
    bool dropped = false;
    /// The entry was not applicable: what its own tree holds was brought
    /// back, and the entry stays.
    bool from_tree = false;
    bool operator==(const RestoreReport&) const = default;
};

/// Brings back kiv's stash entry `entry` ("stash@{N}", or "N") in the
/// worktree at `top`, under the worktree's pull lock. Refusals, with nothing
/// changed: NoSuchEntry when `entry` names none of kiv's entries (the
/// message says which), NotWorktreeTop, Busy while a pull holds the lock
/// beyond `limit`, OperationUnderWay while the person's rebase, merge,
/// cherry-pick, revert, git am or bisect stands. When git refuses to apply
/// the entry because it would overwrite files changed since, the entry's
/// tracked files are written beside those (changed_since).
/// Whatever fails part way, what was written stays and so does the entry.
[[nodiscard]] std::expected<RestoreReport, PullError> restore_set_aside(
    const std::filesystem::path& top, std::string_view entry, std::chrono::nanoseconds limit);

}  // namespace kiv
