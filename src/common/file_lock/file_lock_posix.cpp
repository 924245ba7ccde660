// POSIX side of the file lock: flock on an open descriptor, so a process that
// dies releases it with its descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_lock/lock_file.hpp"

namespace kiv::detail {

std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO planted under the lock's name must not hang the open.
    // O_NOFOLLOW: nor may a link make us create or lock a file elsewhere.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(S_ISREG(st.st_mode) ? std::error_code(e, std::generic_category())
                                                   : std::make_error_code(std::errc::invalid_argument));
    }
    // Owner only whatever the umask (which only ever narrows the open's
    // mode); a file of someone else's is left as it is.
    if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
    return fd;
}

std::expected<bool, std::error_code> try_lock_file(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
}

void close_lock_file(int fd) noexcept { ::close(fd); }

}  // namespace kiv::detail
