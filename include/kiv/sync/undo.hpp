// `kiv undo`: takes back kiv's last action in a worktree, exactly as its
// record has it. After a pull the branch goes back where it stood and what
// the pull set aside comes back; after a commit not yet pushed the commit
// is undone and its changes stay in the files; after a push a new commit
// reverts it and is pushed, since published history is never rewritten.
// It refuses, changing nothing, when the person did something since that
// the undo would cross. Free functions; git runs through run_git.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/actions.hpp>
#include <kiv/sync/restore.hpp>

namespace kiv {

struct UndoError {
    enum class Kind {
        /// No action of kiv's is recorded here (or it was undone already).
        NothingToUndo,
        /// The person did something since that the undo would cross: the
        /// branch moved, an operation of theirs stands, files it would
        /// write hold changes of theirs.
        Crossed,
        /// Another kiv pulls or commits in this worktree now.
        Busy,
        /// git failed or ran out of time; nothing was changed.
        GitFailed,
    };
    Kind kind = Kind::GitFailed;
    /// For a person, in plain words.
    std::string message;
};

struct UndoReport {
    /// The action taken back.
    KivAction action;
    /// After a pull: what the pull had set aside, brought back.
    std::optional<RestoreReport> restored = std::nullopt;
    /// After a push: the commit that reverts it, and the files it takes
    /// back to what origin held before.
    std::optional<std::string> revert = std::nullopt;
    std::vector<std::string> files = {};
    /// After a push: why origin does not hold the revert yet (git's words,
    /// or sharing being off); the revert stays on the branch.
    std::optional<std::string> not_pushed = std::nullopt;
    /// Commits of kiv's that origin refused, taken back together into the
    /// files (then `files` are the files they changed); 0 otherwise.
    std::size_t refused_commits = 0;
};

/// Takes back the worktree's last action of kiv's (last_action), under the
/// worktree's pull lock, and forgets it. While pushes stand stopped since
/// origin refused, and every commit origin lacks is kiv's, those commits
/// are taken back together instead: the branch goes back to origin's tip,
/// and their changes stay in the files, for the person to fix and kiv to
/// commit again.
[[nodiscard]] std::expected<UndoReport, UndoError> undo_last(const std::filesystem::path& top,
                                                             std::chrono::nanoseconds limit);

/// What was undone, in words, a line each.
[[nodiscard]] std::vector<std::string> describe_undo(const UndoReport& report);

/// What leave_out_and_commit_again did.
struct LeftOutReport {
    std::string branch;
    /// The file left out, as git names it from the worktree's top.
    std::string path;
    /// origin's tip, where the new commit goes.
    std::string base;
    /// The one commit that now holds what kiv's commits held but the file;
    /// nothing when the file was all they held (the branch is at `base`).
    std::optional<std::string> commit = std::nullopt;
    /// The files it holds.
    std::vector<std::string> files = {};
    /// How many commits of kiv's it takes the place of.
    std::size_t replaced = 0;
    /// Pushes stood stopped, and go again.
    bool resumed = false;
};

/// For a file origin refused in kiv's own commits: those that origin
/// lacks (every one must be kiv's) become one new commit on origin's tip
/// that holds all they held but `file` (a path in the worktree `top`, or
/// relative to the current folder); the file stays in the worktree as it
/// is, uncommitted, and is left out of kiv's commits until the person lets
/// it in again (leave_out_of_commits). Pushes that stood stopped go again.
/// The branch moves by compare-and-swap under the worktree's pull lock;
/// no file of the worktree is written. `machine` names this machine in the
/// commit, as in each of kiv's. Refuses, changing nothing, when a commit
/// of the person's is among them, the file is not in them, something is
/// staged or an operation of theirs stands.
[[nodiscard]] std::expected<LeftOutReport, UndoError> leave_out_and_commit_again(const std::filesystem::path& top,
                                                                                 const std::filesystem::path& file,
                                                                                 std::string_view machine,
                                                                                 std::chrono::nanoseconds limit);

/// Lets `file` (as for leave_out_and_commit_again), left out of kiv's
/// commits on the branch checked out, go in again: its name as git has
/// it. Letting in a file never left out is no failure.
[[nodiscard]] std::expected<std::string, UndoError> let_in_again(const std::filesystem::path& top,
                                                                 const std::filesystem::path& file,
                                                                 std::chrono::nanoseconds limit);

}  // namespace kiv
