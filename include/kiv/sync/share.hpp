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
    bool operator==(const ShareCandidate&) const = default;
};

/// What a look at a worktree's branch found.
struct ShareLook {
    ShareSetting setting;
    /// What decides whether it may be shared now (refuse_share).
    ShareFacts facts;
    /// Every changed file, kiv's own files left out, in git's order.
    std::vector<ShareCandidate> files;
};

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

}  // namespace kiv
