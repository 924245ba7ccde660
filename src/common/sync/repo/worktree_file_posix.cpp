// Folder by folder with openat: each folder opened with O_NOFOLLOW and
// O_DIRECTORY, so a link anywhere on the way fails the open instead of being
// followed, and nothing can swap a folder for a link between a check and the
// write.
#include "sync/repo/worktree_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/descriptor.hpp"
#include "sync/repo/worktree_file_internal.hpp"

namespace kiv::detail {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Parent {
    Descriptor folder{-1};
    std::string name;
    /// Why there is no folder: a link on the way, a folder missing, or
    /// something else in a folder's place.
    WorktreeEntry blocked = WorktreeEntry::Other;
};

// What stands at `name` in `folder`, links not followed.
WorktreeEntry entry_in(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return WorktreeEntry::Missing;
    if (S_ISLNK(st.st_mode)) return WorktreeEntry::Link;
    if (S_ISDIR(st.st_mode)) return WorktreeEntry::Folder;
    if (S_ISREG(st.st_mode)) return WorktreeEntry::File;
    return WorktreeEntry::Other;
}

// The folder that holds `relative`, opened folder by folder from the top;
// missing folders made when `make` says so.
Parent parent_of(const std::filesystem::path& top, std::string_view relative, bool make) {
    Parent p;
    const auto parts = worktree_path_parts(relative);
    if (!parts) {
        p.blocked = WorktreeEntry::Other;
        return p;
    }
    // The top is the person's own folder, reached however they reach it.
    Descriptor folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) {
        p.blocked = WorktreeEntry::Missing;
        return p;
    }
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string& part = (*parts)[i];
        Descriptor next(::openat(folder.get(), part.c_str(), folder_flags));
        if (!next.ok() && errno == ENOENT && make) {
            if (::mkdirat(folder.get(), part.c_str(), 0777) == 0 || errno == EEXIST)
                next = Descriptor(::openat(folder.get(), part.c_str(), folder_flags));
        }
        if (!next.ok()) {
            const auto there = entry_in(folder.get(), part);
            p.blocked = there == WorktreeEntry::Link || there == WorktreeEntry::Missing ? there : WorktreeEntry::Other;
            return p;
        }
        folder = std::move(next);
    }
    p.folder = std::move(folder);
    p.name = parts->back();
    return p;
}

// The rest of the open file's bytes.
std::optional<std::string> read_all(int file) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

WorktreeFileStamp stamp_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The open file's stamp; nothing when it is no regular file.
std::optional<WorktreeFileStamp> stamp_open(int file) {
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_from(st);
}

// Whether `name` in `folder` is still the open `file`: an editor that saves
// by renaming its copy over the path leaves what kiv wrote unlinked.
bool still_at(int folder, const std::string& name, int file) {
    struct stat there {}, open {};
    return ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file, &open) == 0 &&
           there.st_dev == open.st_dev && there.st_ino == open.st_ino;
}

}  // namespace

WorktreeEntry worktree_entry(const std::filesystem::path& top, std::string_view relative) {
    const Parent p = parent_of(top, relative, false);
    if (!p.folder.ok()) return p.blocked;
    return entry_in(p.folder.get(), p.name);
}

std::optional<std::string> read_worktree_file(const std::filesystem::path& top, std::string_view relative) {
    const Parent p = parent_of(top, relative, false);
    if (!p.folder.ok()) return std::nullopt;
    // O_NONBLOCK: a FIFO in the file's place must not hold the open.
    const Descriptor file(::openat(p.folder.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return read_all(file.get());
}

bool write_worktree_file(const std::filesystem::path& top, std::string_view relative, std::string_view content) {
    const Parent p = parent_of(top, relative, true);
    if (!p.folder.ok()) return false;
    // Made as git's checkout makes a file, within the person's umask; an
    // existing file keeps its mode. The type is checked before anything
    // is cut, so a FIFO or device in its place is never written.
    const Descriptor file(::openat(p.folder.get(), p.name.c_str(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    struct stat st {};
    if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::ftruncate(file.get(), 0) != 0) return false;
    return write_all(file.get(), content);
}

std::optional<WorktreeFileSeen> see_worktree_file(const std::filesystem::path& top, std::string_view relative) {
    const Parent p = parent_of(top, relative, false);
    if (!p.folder.ok()) {
        if (p.blocked == WorktreeEntry::Missing) return WorktreeFileSeen{true, {}, {}};
        return std::nullopt;
    }
    const int fd = ::openat(p.folder.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int error = errno;
    const Descriptor file(fd);
    if (!file.ok()) {
        if (error == ENOENT) return WorktreeFileSeen{true, {}, {}};
        return std::nullopt;
    }
    // The stamp before the bytes: a write that lands during the read
    // leaves the file with another stamp than this one.
    const auto stamp = stamp_open(file.get());
    if (!stamp) return std::nullopt;
    auto bytes = read_all(file.get());
    if (!bytes) return std::nullopt;
    return WorktreeFileSeen{false, std::move(*bytes), *stamp};
}

bool write_worktree_file_if(const std::filesystem::path& top, std::string_view relative,
                            const WorktreeFileSeen& seen, std::string_view content) {
    const Parent p = parent_of(top, relative, seen.missing);
    if (!p.folder.ok()) return false;
    if (seen.missing) {
        // O_EXCL: a file the person made there since, or a link, stays.
        const Descriptor file(::openat(p.folder.get(), p.name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
        if (!file.ok()) return false;
        return write_all(file.get(), content) && still_at(p.folder.get(), p.name, file.get());
    }
    const Descriptor file(::openat(p.folder.get(), p.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.ok() || stamp_open(file.get()) != seen.stamp) return false;
    // A save within the file system's tick that keeps the size keeps the
    // stamp too; its bytes tell it.
    const auto bytes = read_all(file.get());
    if (!bytes || *bytes != seen.content) return false;
    // Once more after the read, the last look before the cut: nothing but
    // these calls stands between it and the write.
    if (stamp_open(file.get()) != seen.stamp) return false;
    if (::lseek(file.get(), 0, SEEK_SET) != 0 || ::ftruncate(file.get(), 0) != 0) return false;
    return write_all(file.get(), content) && still_at(p.folder.get(), p.name, file.get());
}

}  // namespace kiv::detail
