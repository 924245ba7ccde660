// POSIX side of the git-directory helpers: the file system's own clock, a
// file's birth time (statx), falling back to its modification time, and the
// gits at work in a repository, from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sync/repo/git_dir.hpp"
#include "sync/repo/proc_stat.hpp"

namespace kiv::detail {
namespace {

std::chrono::system_clock::time_point to_time_point(std::int64_t sec, std::uint32_t nsec) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// A process's command name and parent, from /proc/<pid>/stat.
bool read_stat(const std::string& pid, std::string& name, pid_t& parent) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto stat = parse_proc_stat(line);
    if (!stat) return false;
    name = std::move(stat->name);
    parent = static_cast<pid_t>(stat->parent);
    return true;
}

bool lies_in(const std::filesystem::path& dir, const std::filesystem::path& folder) {
    const std::string& d = dir.native();
    const std::string& f = folder.native();
    return d == f || (d.size() > f.size() && d.starts_with(f) &&
                      (f.ends_with('/') || d[f.size()] == '/'));
}

}  // namespace

// git and its programs (git-remote-http, git-upload-pack, ...) are named
// "git..." in /proc; a hook of the person's git is not, but its git is there
// as long as the hook runs. A git that chdir'ed into the repository (as
// every git does, "-C" or not) shows it as its working directory. A process
// whose working directory we may not read belongs to another user and is
// left out; our own children are this pull's own queries.
bool other_git_at_work(const std::vector<std::filesystem::path>& folders) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;  // no way to tell: in doubt
    const pid_t self = ::getpid();
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string name;
        pid_t parent = 0;
        if (!read_stat(pid, name, parent) || !name.starts_with("git")) continue;
        if (parent == self || std::strtol(pid.c_str(), nullptr, 10) == self) continue;
        std::error_code ec;
        const auto cwd = std::filesystem::read_symlink("/proc/" + pid + "/cwd", ec);
        if (ec) continue;
        for (const auto& folder : folders) found = found || lies_in(cwd, folder);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// File times come from the kernel's coarse clock, which lags the precise one
// by up to a tick: a file created just after a precise reading could look
// older than it. Reading the coarse clock keeps "created since" exact.
std::chrono::system_clock::time_point file_clock_now() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) ::clock_gettime(CLOCK_REALTIME, &ts);
    return to_time_point(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// Linux stamps a new file from the coarse clock, or from a finer reading
// when another file's times were just queried, so a stamp may run a tick
// ahead of file_clock_now. Only a file made here shows the stamp itself.
std::chrono::system_clock::time_point file_system_now(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / ("kiv-clock-" + std::to_string(::getpid()));
    ::unlink(probe.c_str());  // a probe of a killed process with our pid
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return file_clock_now();
    struct statx sx{};
    const bool ok = ::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME, &sx) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!ok) return file_clock_now();
    return to_time_point(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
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

bool replace_index(const GitDirs& dirs, const std::filesystem::path& replacement,
                   const std::function<bool()>& still) {
    const std::filesystem::path index = dirs.git_dir / "index";
    const std::filesystem::path lock = dirs.git_dir / "index.lock";
    // git's lock, held while the index is swapped: no git writes the index
    // meanwhile, and a git that reads it reads the old one or the new one.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    const bool moved = still() && ::rename(replacement.c_str(), index.c_str()) == 0;
    ::unlink(lock.c_str());
    return moved;
}

}  // namespace kiv::detail
