// What is under way in a worktree that a pull must not cross (a rebase, git
// am, a merge, a cherry-pick, a revert, a bisect), and the mark that tells a
// rebase a pull started from one the person started. Read and written in the
// worktree's git directory; free functions on the caller's thread. Internal:
// the engine and its tests use it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/repo/git_dir.hpp"

namespace kiv::detail {

enum class Operation { None, Rebase, Am, Merge, CherryPick, Revert, Sequencer, Bisect };

/// "rebase-merge" or "rebase-apply" in the git directory, when there is one.
[[nodiscard]] std::optional<std::filesystem::path> rebase_state_dir(const GitDirs& dirs);

/// The operation under way in the worktree, from git's own state files.
[[nodiscard]] Operation operation_under_way(const GitDirs& dirs);

/// One line for a person: what is under way in `shown_dir` (already quoted)
/// and how they finish or stop it.
[[nodiscard]] std::string operation_message(Operation op, std::string_view shown_dir);

/// Written just before a pull's rebase starts and removed when it completes,
/// so that a rebase left stopped is known for the pull's own.
struct RebaseMark {
    /// The rebase's own "head-name": "refs/heads/main", or "detached HEAD".
    std::string head_name;
    /// The commit HEAD named before the rebase; the branch still names it.
    std::string orig;
    std::chrono::system_clock::time_point started;
    /// When the rebase command returned with the rebase stopped.
    std::optional<std::chrono::system_clock::time_point> stopped;
    /// The newest stash entry that keeps the person's work before an abort
    /// (empty when there was nothing to keep).
    std::optional<std::string> kept;
    bool operator==(const RebaseMark&) const = default;
};

[[nodiscard]] std::optional<RebaseMark> read_rebase_mark(const GitDirs& dirs);
/// Replaces the mark; false when it cannot be written.
bool write_rebase_mark(const GitDirs& dirs, const RebaseMark& mark);
void remove_rebase_mark(const GitDirs& dirs);

/// True when the rebase state in `state_dir` is the one `mark` describes: its
/// head-name and orig-head (where git wrote them) match, and the folder was
/// created while the marked rebase ran.
[[nodiscard]] bool is_marked_rebase(const std::filesystem::path& state_dir,
                                    const RebaseMark& mark);

/// True when a file that every rebase state holds is missing: a git ended
/// while it was writing them, and git can no longer abort it.
[[nodiscard]] bool rebase_state_broken(const std::filesystem::path& state_dir);

}  // namespace kiv::detail
