// POSIX side of the git-directory helpers: the file system's own clock and a
// file's birth time (statx), falling back to its modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "sync/git_dir.hpp"

namespace kiv::detail {
namespace {

std::chrono::system_clock::time_point to_time_point(std::int64_t sec, std::uint32_t nsec) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

// File times come from the kernel's coarse clock, which lags the precise one
// by up to a tick: a file created just after a precise reading could look
// older than it. Reading the coarse clock keeps "created since" exact.
std::chrono::system_clock::time_point file_clock_now() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) ::clock_gettime(CLOCK_REALTIME, &ts);
    return to_time_point(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

std::optional<std::chrono::system_clock::time_point> file_created_at(
    const std::filesystem::path& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0)
        return std::nullopt;
    // A lock file that a git of the person's own keeps writing has a fresh
    // modification time; its birth time still tells it apart from ours.
    if ((sx.stx_mask & STATX_BTIME) != 0) return to_time_point(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return to_time_point(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

}  // namespace kiv::detail
