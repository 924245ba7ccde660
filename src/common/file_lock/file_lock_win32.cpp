// Windows side of the file lock: LockFileEx on a handle the C runtime owns,
// so that FileLock keeps the same descriptor member on both platforms.
// Closing the handle (or the process ending) releases the lock.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "file_lock/file_lock.hpp"
#include "win32/win32.hpp"

namespace kiv {
namespace {

// LockFileEx can wait, but not for a bounded time; a holder lets go within one
// of these.
constexpr std::chrono::milliseconds retry_interval{20};

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
    // Shared for reading and writing, since the lock, not the sharing mode,
    // is what excludes the other holders; not inherited by the git we start.
    int fd = -1;
    if (const errno_t e = ::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                      _SH_DENYNO, _S_IREAD | _S_IWRITE))
        return std::unexpected(std::error_code(e, std::generic_category()));
    FileLock lock(fd);
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        OVERLAPPED whole_file{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole_file))
            return lock;
        const DWORD code = ::GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
            return std::unexpected(detail::win32_error(code));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        std::this_thread::sleep_for(retry_interval);
    }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::_close(fd_);
}

}  // namespace kiv
