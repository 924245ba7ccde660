// Where a worktree keeps its git data, read from the file system without
// running git: the ".git" directory, or the directory a ".git" file's
// "gitdir:" line names (a linked worktree), and the common directory that
// holds the refs and objects; what HEAD, a branch and the stash name there;
// whether some other git is at work in the repository; and the clean-up of
// what a git ended from outside left behind. Paths are native bytes
// throughout. Free functions on the caller's thread; nothing is cached.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/path_text.hpp"

namespace kiv::detail {

struct GitDirs {
    /// The worktree's own git directory: HEAD, index, rebase state.
    std::filesystem::path git_dir;
    /// Refs and objects; the same as git_dir except for a linked worktree.
    std::filesystem::path common_dir;
};

/// The paths named by the "gitdir:" lines of the worktree's ".git" file, in
/// order, white space trimmed, read as bytes; relative ones are taken from the
/// worktree, as git does. Empty when ".git" is no regular file or unreadable.
[[nodiscard]] std::vector<std::filesystem::path> linked_git_dirs(
    const std::filesystem::path& worktree);

/// True when `worktree` holds a ".git" directory or a ".git" file: the top of
/// a worktree, not a folder somewhere inside one.
[[nodiscard]] bool is_worktree_top(const std::filesystem::path& worktree);

/// The worktree's git directories, or nothing when ".git" names none.
[[nodiscard]] std::optional<GitDirs> locate_git_dirs(const std::filesystem::path& worktree);

/// The file system's clock, as it stamps files it creates now.
[[nodiscard]] std::chrono::system_clock::time_point file_clock_now();

/// The time the file system stamps on a file made in `dir` now, read from a
/// probe file made and removed there: later than any file made in `dir`
/// before, and no later than any made after. The kernel may stamp a file a
/// little ahead of the clock that file_clock_now reads; this cannot be.
/// file_clock_now when no probe can be made there.
[[nodiscard]] std::chrono::system_clock::time_point file_system_now(const std::filesystem::path& dir);

/// When the file was created where the file system records it, else when it
/// was last modified; nothing when it cannot be queried. Links are not followed.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> file_created_at(
    const std::filesystem::path& path);

/// Removes what a git ended from outside leaves behind and every later git
/// would trip over: "*.lock" files under the git directories, and
/// "tmp_pack_*" / "tmp_idx_*" files of an interrupted fetch, but only those
/// created at or after `since`. Anything older may belong to a git of the
/// person's own and is left alone. Other worktrees' files and submodules'
/// git directories are never entered: from a linked worktree, only what all
/// worktrees share (refs, objects, packed-refs) is looked at in the common
/// directory. Errors are ignored. Call it only when no other git is at work
/// in the repository (other_git_at_work).
void remove_leftovers(const GitDirs& dirs, std::chrono::system_clock::time_point since);

/// The folders in which a git at work belongs to this repository: the
/// worktree, its git directories, and every worktree of the repository (the
/// main one and those its "worktrees" folder lists).
[[nodiscard]] std::vector<std::filesystem::path> repository_folders(
    const GitDirs& dirs, const std::filesystem::path& worktree);

/// True when a git process that this process did not start is at work in one
/// of `folders` (its working directory lies in one), or when that cannot be
/// ruled out. On Windows, where another process's working directory cannot
/// be read, any git process not started by this one counts.
[[nodiscard]] bool other_git_at_work(const std::vector<std::filesystem::path>& folders);

/// Moves the index file `replacement` (one git wrote) in place of the
/// worktree's index, holding git's "index.lock" meanwhile, taken only if no
/// git holds it, and only while `still` says the index has not changed. The
/// file itself moves, times and all: git judges its entries by them. False,
/// with the index left as it was, when it cannot (always on Windows, where
/// another process may hold the index open).
[[nodiscard]] bool replace_index(const GitDirs& dirs, const std::filesystem::path& replacement,
                                 const std::function<bool()>& still);

/// What HEAD names: a ref ("refs/heads/main") or, detached, a commit id.
struct Head {
    std::string ref;     ///< empty when detached
    std::string commit;  ///< empty when the ref names no commit yet (or unreadable)
};

/// HEAD of the worktree, read from its files; nothing when unreadable.
[[nodiscard]] std::optional<Head> read_head(const GitDirs& dirs);

/// A commit or object id as git writes one: 40 (SHA-1) or 64 (SHA-256)
/// lower-case hex digits.
[[nodiscard]] bool is_object_id(std::string_view text) noexcept;

/// The commit a ref names, from its loose file or packed-refs; nothing when
/// it names none (a branch with no commit yet).
[[nodiscard]] std::optional<std::string> read_ref(const GitDirs& dirs, std::string_view ref);

/// The newest stash entry, from the stash's reflog; nothing when the stash
/// is empty.
[[nodiscard]] std::optional<std::string> stash_top(const GitDirs& dirs);

}  // namespace kiv::detail
