// Windows has no openat: each folder on the way is looked at for a reparse
// point (a symbolic link, a junction, a mount point) before it is entered,
// and the file is opened with FILE_FLAG_OPEN_REPARSE_POINT, so a reparse
// point there is opened itself and refused, never followed. The folders are
// looked at under the pull lock, which every kiv that writes here holds.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "sync/repo/worktree_file.hpp"
#include "sync/repo/worktree_file_internal.hpp"
#include "win32/file_handle.hpp"
#include "win32/win32.hpp"

namespace kiv::detail {

namespace {

WorktreeEntry entry_of(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) return WorktreeEntry::Missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return WorktreeEntry::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return WorktreeEntry::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return WorktreeEntry::Other;
    return WorktreeEntry::File;
}

struct Walk {
    std::wstring path;
    /// The entry of the last folder on the way that is not one; Folder
    /// when every folder on the way is one.
    WorktreeEntry on_the_way = WorktreeEntry::Folder;
};

// The full path of `relative` under `top`, its folders looked at one by one
// and made as needed when `make` says so.
Walk walk_to(const std::filesystem::path& top, std::string_view relative, bool make) {
    Walk w;
    const auto parts = worktree_path_parts(relative);
    if (!parts) {
        w.on_the_way = WorktreeEntry::Other;
        return w;
    }
    w.path = top.wstring();
    for (std::size_t i = 0; i < parts->size(); ++i) {
        w.path += L'\\';
        w.path += to_wide((*parts)[i]);
        if (i + 1 == parts->size()) break;
        auto there = entry_of(::GetFileAttributesW(w.path.c_str()));
        if (there == WorktreeEntry::Missing && make && ::CreateDirectoryW(w.path.c_str(), nullptr) != 0)
            there = entry_of(::GetFileAttributesW(w.path.c_str()));
        if (there != WorktreeEntry::Folder) {
            w.on_the_way = there == WorktreeEntry::File ? WorktreeEntry::Other : there;
            return w;
        }
    }
    return w;
}

// The file opened as itself: a reparse point at its place is opened, not
// followed, and refused with everything else that is no plain file.
FileHandle open_plain(const std::wstring& path, DWORD access, DWORD disposition) {
    FileHandle h(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || ::GetFileInformationByHandle(h.get(), &info) == 0 ||
        entry_of(info.dwFileAttributes) != WorktreeEntry::File)
        return FileHandle(INVALID_HANDLE_VALUE);
    return h;
}

// The rest of the open file's bytes.
std::optional<std::string> read_all(HANDLE file) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) == 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, n);
    }
}

std::uint64_t joined(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// The open file's stamp: which file it is and how it last changed.
std::optional<WorktreeFileStamp> stamp_open(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandle(file, &info) == 0 ||
        ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0)
        return std::nullopt;
    return WorktreeFileStamp{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
                             joined(info.nFileSizeHigh, info.nFileSizeLow),
                             static_cast<std::int64_t>(joined(info.ftLastWriteTime.dwHighDateTime,
                                                              info.ftLastWriteTime.dwLowDateTime)),
                             basic.ChangeTime.QuadPart};
}

// Whether `path` still names the open `file`: an editor that saves by
// renaming its copy over the path leaves what kiv wrote unnamed.
bool still_at(const std::wstring& path, HANDLE file) {
    const FileHandle there(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return there.valid() && ::GetFileInformationByHandle(there.get(), &a) != 0 &&
           ::GetFileInformationByHandle(file, &b) != 0 && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

WorktreeEntry worktree_entry(const std::filesystem::path& top, std::string_view relative) {
    const Walk w = walk_to(top, relative, false);
    if (w.on_the_way != WorktreeEntry::Folder) return w.on_the_way;
    return entry_of(::GetFileAttributesW(w.path.c_str()));
}

std::optional<std::string> read_worktree_file(const std::filesystem::path& top, std::string_view relative) {
    const Walk w = walk_to(top, relative, false);
    if (w.on_the_way != WorktreeEntry::Folder) return std::nullopt;
    const FileHandle file = open_plain(w.path, GENERIC_READ, OPEN_EXISTING);
    if (!file.valid()) return std::nullopt;
    return read_all(file.get());
}

bool write_worktree_file(const std::filesystem::path& top, std::string_view relative, std::string_view content) {
    const Walk w = walk_to(top, relative, true);
    if (w.on_the_way != WorktreeEntry::Folder) return false;
    const FileHandle file = open_plain(w.path, GENERIC_WRITE, OPEN_ALWAYS);
    if (!file.valid() || ::SetEndOfFile(file.get()) == 0) return false;
    return write_all(file.get(), content);
}

std::optional<WorktreeFileSeen> see_worktree_file(const std::filesystem::path& top, std::string_view relative) {
    const Walk w = walk_to(top, relative, false);
    if (w.on_the_way == WorktreeEntry::Missing) return WorktreeFileSeen{true, {}, {}};
    if (w.on_the_way != WorktreeEntry::Folder) return std::nullopt;
    if (entry_of(::GetFileAttributesW(w.path.c_str())) == WorktreeEntry::Missing) return WorktreeFileSeen{true, {}, {}};
    const FileHandle file = open_plain(w.path, GENERIC_READ, OPEN_EXISTING);
    if (!file.valid()) return std::nullopt;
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
    const Walk w = walk_to(top, relative, seen.missing);
    if (w.on_the_way != WorktreeEntry::Folder) return false;
    if (seen.missing) {
        // CREATE_NEW: a file the person made there since, or a reparse
        // point, stays.
        const FileHandle file = open_plain(w.path, GENERIC_WRITE, CREATE_NEW);
        return file.valid() && write_all(file.get(), content) && still_at(w.path, file.get());
    }
    const FileHandle file = open_plain(w.path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (!file.valid() || stamp_open(file.get()) != seen.stamp) return false;
    // A save within the file system's tick that keeps the size keeps the
    // stamp too; its bytes tell it.
    const auto bytes = read_all(file.get());
    if (!bytes || *bytes != seen.content) return false;
    // Once more after the read, the last look before the cut.
    if (stamp_open(file.get()) != seen.stamp) return false;
    LARGE_INTEGER start{};
    if (::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) == 0 || ::SetEndOfFile(file.get()) == 0)
        return false;
    return write_all(file.get(), content) && still_at(w.path, file.get());
}

}  // namespace kiv::detail
