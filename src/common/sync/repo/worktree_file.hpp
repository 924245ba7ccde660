// The worktree's files as kiv reads and writes them: at their own path and
// never through a symbolic link (or, on Windows, any reparse point) at the
// file or at a folder between the worktree's top and the file. What origin
// checks out is untrusted: a link it puts there may lead anywhere, and what
// kiv writes must stay inside the worktree. The top itself is the person's
// choice and may be reached through a link. Free functions; nothing cached.
#pragma once

#include <cstdint>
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

/// Which file stood at a path and how it last changed, as the open file
/// itself tells: on POSIX the device, inode, size, and the write and change
/// times to the nanosecond; on Windows the volume, file index, size, and
/// the write and change times. A save, in place or by a rename over the
/// file, gives another stamp (short of one within the file system's tick
/// that keeps the size, which the content then tells).
struct WorktreeFileStamp {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t written = 0;
    std::int64_t changed = 0;

    friend bool operator==(const WorktreeFileStamp&, const WorktreeFileStamp&) = default;
};

/// A worktree file as one read saw it: nothing at the path (`missing`), or
/// a regular file with these bytes, read through the descriptor that gave
/// the stamp.
struct WorktreeFileSeen {
    bool missing = false;
    std::string content;
    WorktreeFileStamp stamp;
};

/// What stands at `relative` now: missing, or a regular file reached
/// without a link, with its bytes and stamp; nothing for anything else
/// (a link, a folder, a FIFO, a file that cannot be read).
[[nodiscard]] std::optional<WorktreeFileSeen> see_worktree_file(const std::filesystem::path& top,
                                                                std::string_view relative);

/// Writes `content` at `relative` only while the file stands as `seen` saw
/// it, so a save of the person's since that look is never written over:
/// a missing file is made only where none has appeared (missing folders
/// made as needed); an existing one is opened, its stamp and bytes
/// compared with `seen`, and cut and written through that same descriptor
/// with nothing run between the compare and the write. False, with nothing
/// written, when anything differs or stands in the way; false too when the
/// write fails, or when a rename put another file at the path while it ran
/// (the file there is then that one, untouched).
[[nodiscard]] bool write_worktree_file_if(const std::filesystem::path& top, std::string_view relative,
                                          const WorktreeFileSeen& seen, std::string_view content);

}  // namespace kiv::detail
