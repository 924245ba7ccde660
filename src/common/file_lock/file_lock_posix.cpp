#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "file_lock/file_lock.hpp"

namespace kiv {
namespace {

// flock has no timed wait; a holder lets go within one of these.
constexpr std::chrono::milliseconds retry_interval{20};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
    // O_NONBLOCK: a FIFO planted under the lock's name must not hang the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0600);
    if (fd < 0) return std::unexpected(last_error());
    FileLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(last_error());
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        std::this_thread::sleep_for(retry_interval);
    }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv
