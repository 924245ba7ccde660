// git's lock on a worktree's index ("index.lock" in the worktree's own git
// directory), taken and let go as git's lockfile does it: created anew, so
// it is never a link followed nor a lock of another git's taken over; let go
// by renaming a new index onto it and it onto the index, or by removing it,
// and then only while it is still the file kiv created. While kiv holds it,
// every git that would write the index (a commit, an add, a reset) fails at
// once with git's own "index.lock exists" and is tried again by whoever ran
// it. A lock left by a killed kiv is one more lock a killed process left,
// cleared as those are (remove_leftovers). One lock per object, on the
// caller's thread. Internal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "sync/repo/git_dir.hpp"

namespace kiv::detail {

/// Which file a path names, to tell kiv's lock from one made in its place.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// A file just created, and what keeps it open where that keeps its number
/// from being given to another file (POSIX: its descriptor; else -1).
struct CreatedFile {
    FileIdentity identity;
    int kept = -1;
};

/// Creates `path` as a new, empty file (never through a link, never over
/// anything there: EEXIST then) and says which file it is.
[[nodiscard]] std::expected<CreatedFile, std::error_code> create_new_file(const std::filesystem::path& path);

/// Closes what create_new_file kept open.
void close_kept(int kept) noexcept;

/// Which file `path` names, links not followed; nothing when none.
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

class IndexLock {
public:
    /// Takes the lock; std::errc::file_exists when another git (or a
    /// killed one) holds it.
    [[nodiscard]] static std::expected<IndexLock, std::error_code> take(const GitDirs& dirs);
    IndexLock(IndexLock&& other) noexcept;
    IndexLock& operator=(IndexLock&& other) noexcept;
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    /// Lets go, the index as it was.
    ~IndexLock();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return lock_; }
    [[nodiscard]] const std::filesystem::path& index() const noexcept { return index_; }

    /// `replacement` (an index git wrote, times and all) becomes the index:
    /// renamed over the lock, and the lock onto the index, as git commits
    /// its lock file. The lock is let go whatever happens; on an error the
    /// index stays as it was.
    [[nodiscard]] std::expected<void, std::error_code> commit(const std::filesystem::path& replacement);

    /// Lets go now, the index as it was: the lock goes if it is still ours.
    void release() noexcept;

private:
    IndexLock(std::filesystem::path lock, std::filesystem::path index, CreatedFile made)
        : lock_(std::move(lock)), index_(std::move(index)), identity_(made.identity), kept_(made.kept),
          held_(true) {}
    void close() noexcept;

    std::filesystem::path lock_;
    std::filesystem::path index_;
    FileIdentity identity_;
    int kept_ = -1;
    bool held_ = false;
};

}  // namespace kiv::detail
