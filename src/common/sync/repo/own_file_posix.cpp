// POSIX side of kiv's own files: open(O_NOFOLLOW | O_NONBLOCK) and fstat to
// read, an O_EXCL file made 0600 with fchmod and renamed into place to write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "posix/descriptor.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;

// O_NONBLOCK: opening a FIFO would wait for a writer that never comes.
// O_NOCTTY: a terminal planted here must not become ours. `follow`: only for
// a file of git's (its index), which git itself reaches through a link.
std::expected<Descriptor, std::error_code> open_regular(const fs::path& path, bool follow) {
    Descriptor fd(::open(path.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) return std::unexpected(errno_code());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return fd;
}

std::atomic<unsigned> temporary_serial{0};

// "<name>.<pid>-<serial>.new" beside the target, made only when new: a link
// planted under that name makes the open fail instead of being followed.
// The mode is set with fchmod too, since the umask narrows the open's.
std::expected<std::pair<std::string, Descriptor>, std::error_code> create_temporary(const fs::path& target) {
    for (int attempt = 0;; ++attempt) {
        std::string temp = target.native() + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(temporary_serial.fetch_add(1)) + ".new";
        Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() >= 0) {
            if (::fchmod(fd.get(), 0600) != 0) {
                const auto e = errno_code();
                ::unlink(temp.c_str());
                return std::unexpected(e);
            }
            return std::pair{std::move(temp), std::move(fd)};
        }
        if (errno != EEXIST || attempt == 100) return std::unexpected(errno_code());
    }
}

// Fills a new file through `fill`, then renames it over `target`; rename
// replaces a link or a FIFO there as a name, and fails on a folder.
template <typename Fill>
std::expected<void, std::error_code> replace_with(const fs::path& target, Fill fill) {
    auto created = create_temporary(target);
    if (!created) return std::unexpected(created.error());
    auto& [temp, fd] = *created;
    const bool ok = fill(fd.get());
    const auto fill_error = errno_code();
    if (!fd.close() || !ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const auto failure = ok ? errno_code() : fill_error;
        ::unlink(temp.c_str());
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::optional<std::string> read_own_file(const fs::path& path, std::size_t max_size) {
    const auto fd = open_regular(path, false);
    if (!fd) return std::nullopt;
    std::string text;
    std::array<char, 4096> block{};
    for (;;) {
        const ssize_t n = ::read(fd->get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > max_size) return std::nullopt;
        text.append(block.data(), static_cast<std::size_t>(n));
    }
}

std::expected<void, std::error_code> write_own_file(const fs::path& path, std::string_view bytes) {
    return replace_with(path, [&](int fd) { return write_all(fd, bytes); });
}

std::expected<void, std::error_code> copy_to_own_file(const fs::path& source, const fs::path& path) {
    const auto from = open_regular(source, true);
    if (!from) return std::unexpected(from.error());
    return replace_with(path, [&](int fd) {
        std::array<char, 1 << 16> block{};
        for (;;) {
            const ssize_t n = ::read(from->get(), block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            if (!write_all(fd, std::string_view(block.data(), static_cast<std::size_t>(n)))) return false;
        }
    });
}

bool clear_own_file(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode)) return true;
    // A folder is removed only when empty: what it holds may be anyone's.
    if (S_ISDIR(st.st_mode)) return ::rmdir(path.c_str()) == 0;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace kiv::detail
