// POSIX side of the watch lock: an open file description lock (F_OFD_SETLK,
// Linux since 3.15, POSIX.1-2024) on the whole of "kiv-watch". It belongs to
// the open file, not to the process as a classic fcntl lock does: a second
// open in this process conflicts with it, a look through another descriptor
// sees it, and closing that descriptor does not drop it (a classic lock goes
// with the first close of any descriptor of the file, status's look
// included). Unlike flock, it can be tested without being taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <kiv/sync/watch_lock.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> lock_path(const fs::path& top) {
    const auto dirs = detail::locate_git_dirs(top);
    if (!dirs) return std::nullopt;
    return dirs->git_dir / "kiv-watch";
}

// Never inherited: git's children (a detached `gc --auto`) would keep the
// lock for as long as they live. O_NONBLOCK: a FIFO planted under the name
// must not hang the open; only a regular file is taken. Owner only, whatever
// the umask.
int open_lock_file(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fd;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if ((flags & O_CREAT) != 0 && (st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid())
        (void)::fchmod(fd, 0600);
    return fd;
}

// An OFD lock request must leave l_pid zero.
int lock_whole_file(int fd, int command, short type, short* found = nullptr) {
    struct flock whole{};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    int r = 0;
    do r = ::fcntl(fd, command, &whole);
    while (r != 0 && errno == EINTR);
    if (found != nullptr) *found = whole.l_type;
    return r;
}

// The id as written: decimal digits ending in a newline. Anything else (an
// empty file the holder has not written yet, a torn read) names nobody.
std::optional<std::uint64_t> read_pid(int fd) {
    char text[32];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n < 2 || text[n - 1] != '\n') return std::nullopt;
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(text, text + n - 1, pid);
    if (ec != std::errc() || end != text + n - 1) return std::nullopt;
    return pid;
}

}  // namespace

WatchLock::WatchLock(WatchLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WatchLock& WatchLock::operator=(WatchLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

WatchLock::~WatchLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool WatchLock::held() const noexcept { return fd_ >= 0; }

std::expected<WatchLock, WatchHeld> take_watch_lock(const fs::path& top) {
    const auto path = lock_path(top);
    if (!path) return WatchLock();
    // A link or a FIFO planted under the name goes first: a watch that took
    // no lock would let a second one start beside it. A folder stays, and
    // the watch runs unlocked, as where no lock file can be made.
    if (std::error_code ec; !std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec)))
        (void)detail::clear_own_file(*path);
    const int fd = open_lock_file(*path, O_RDWR | O_CREAT);
    if (fd < 0) {
        // A watch of someone who may write the git directory can still hold it.
        if (auto other = running_watch(top)) return std::unexpected(*other);
        return WatchLock();
    }
    if (lock_whole_file(fd, F_OFD_SETLK, F_WRLCK) != 0) {
        const int error = errno;
        std::optional<std::uint64_t> pid;
        if (error == EAGAIN || error == EACCES) pid = read_pid(fd);
        ::close(fd);
        if (error == EAGAIN || error == EACCES) return std::unexpected(WatchHeld{pid});
        // No locks on this file system (ENOLCK) or kernel (EINVAL).
        return WatchLock();
    }
    // Truncated first, so that a shorter id never ends in a longer one's digits.
    const std::string text = std::to_string(::getpid()) + '\n';
    const bool written = ::ftruncate(fd, 0) == 0 &&
                         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    // A lock whose id could not be written still keeps a second watch out.
    (void)written;
    return WatchLock(fd);
}

std::optional<WatchHeld> running_watch(const fs::path& top) {
    const auto path = lock_path(top);
    if (!path) return std::nullopt;
    const int fd = open_lock_file(*path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    // F_GETLK asks whether a write lock could be taken, without taking one;
    // a read-only descriptor may ask.
    short found = F_UNLCK;
    std::optional<WatchHeld> held;
    if (lock_whole_file(fd, F_OFD_GETLK, F_WRLCK, &found) == 0 && found != F_UNLCK)
        held = WatchHeld{read_pid(fd)};
    ::close(fd);
    return held;
}

}  // namespace kiv
