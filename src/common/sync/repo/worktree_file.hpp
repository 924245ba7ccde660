// The worktree's files as kiv reads and writes them: at their own path and
// never through a symbolic link (or, on Windows, any reparse point) at the
// file or at a folder between the worktree's top and the file. What origin
// checks out is untrusted: a link it puts there may lead anywhere, and what
// kiv writes must stay inside the worktree. The top itself is the person's
// choice and may be reached through a link. Free functions; nothing cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

/// What stands at a worktree path, links not followed.
enum class WorktreeEntry {
    Missing,
    File,
    /// A link at the path, or at a folder on the way to it.
    Link,
    Folder,
    /// A FIFO, device or socket: nothing kiv reads or writes.
    Other,
};

/// What stands at `relative` (as git names it, '/' between folders) under
/// the worktree's top `top`.
[[nodiscard]] WorktreeEntry worktree_entry(const std::filesystem::path& top, std::string_view relative);

/// The bytes of the regular file at `relative`; nothing when it is missing,
/// unreadable, or not a regular file reached without a link.
[[nodiscard]] std::optional<std::string> read_worktree_file(const std::filesystem::path& top,
                                                            std::string_view relative);

/// Writes `content` into the regular file at `relative`, making it (and
/// missing folders) as needed. False, with nothing written, when a link or
/// anything but a folder stands on the way, or anything but a regular file
/// at the path; false too when the write fails.
[[nodiscard]] bool write_worktree_file(const std::filesystem::path& top, std::string_view relative,
                                       std::string_view content);

}  // namespace kiv::detail
