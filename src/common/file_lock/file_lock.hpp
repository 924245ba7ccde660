// An exclusive advisory lock on a file, held by an open descriptor (flock on
// POSIX), so a process that dies releases it with its descriptors: a crash can
// never leave it held. The lock file itself is left in place; its existence
// means nothing. A FileLock belongs to one thread; locks in different
// processes, or on different descriptors of one process, exclude each other.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <system_error>

namespace kiv {

class FileLock {
public:
    /// Opens `path` (created with mode 0600 when missing) and takes the
    /// exclusive lock, waiting at most `wait` for another holder to let go.
    /// errc::timed_out when it is still held after the wait; the open's own
    /// error when the file cannot be opened or created.
    [[nodiscard]] static std::expected<FileLock, std::error_code> acquire(
        const std::filesystem::path& path, std::chrono::milliseconds wait);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kiv
