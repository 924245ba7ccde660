// Windows side of the file lock: LockFileEx on a handle the C runtime owns,
// so that FileLock keeps the same descriptor member on both platforms.
// Closing the handle (or the process ending) releases the lock.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "file_lock/lock_file.hpp"
#include "win32/win32.hpp"

namespace kiv::detail {

std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& path) {
    // A link (a reparse point) or a folder under the lock's name is refused:
    // the lock would be created or taken elsewhere.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Shared for reading and writing, since the lock, not the sharing mode,
    // is what excludes the other holders; not inherited by the git we start.
    int fd = -1;
    if (const errno_t e = ::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                      _SH_DENYNO, _S_IREAD | _S_IWRITE))
        return std::unexpected(std::error_code(e, std::generic_category()));
    // A pipe or a device is no file to lock.
    if (::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) != FILE_TYPE_DISK) {
        ::_close(fd);
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return fd;
}

std::expected<bool, std::error_code> try_lock_file(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    OVERLAPPED whole_file{};
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole_file))
        return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return std::unexpected(win32_error(code));
}

void close_lock_file(int fd) noexcept { ::_close(fd); }

}  // namespace kiv::detail
