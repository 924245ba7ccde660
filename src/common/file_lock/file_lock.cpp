/*
 * Turns the platform's non-blocking lock attempt into a bounded wait by polling, and ties the lock
 * to the lifetime of one descriptor, which moves hand on and destruction closes.
 */
#include "file_lock/file_lock.hpp"

#include <thread>
#include <utility>

#include "file_lock/lock_file.hpp"

namespace kiv {
namespace {

// Neither flock nor LockFileEx waits for a bounded time; a holder lets go
// within one of these.
constexpr std::chrono::milliseconds retry_interval{20};

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
    const auto fd = detail::open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    // Owns the descriptor from here, so the error and timeout returns below close it too.
    FileLock lock(*fd);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto taken = detail::try_lock_file(*fd);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return lock;
        // Checked only after a try, so a zero wait still makes one attempt; with 50 ms the tries
        // fall near 0, 20, 40 and 60 ms.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        std::this_thread::sleep_for(retry_interval);
    }
}

// The -1 left behind keeps the source's destructor from closing the descriptor, which would
// release the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Releases the lock held so far before taking over the other.
        if (fd_ >= 0) detail::close_lock_file(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) detail::close_lock_file(fd_);
}

}  // namespace kiv
