// POSIX side of the index lock: O_CREAT|O_EXCL, which fails on anything at
// the name, a link dangling or not, as git's lockfile creates it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sync/repo/index_lock.hpp"

namespace kiv::detail {

std::expected<CreatedFile, std::error_code> create_new_file(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    // Kept open while the lock is held: a file made under the name after
    // ours was removed cannot take its number meanwhile.
    return CreatedFile{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, fd};
}

void close_kept(int kept) noexcept { ::close(kept); }

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace kiv::detail
