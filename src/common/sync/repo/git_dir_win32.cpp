// Windows side of the git-directory helpers: the system clock as file times
// are stamped from it, a file's creation time, with wide paths, and the gits
// running on the machine.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cwctype>
#include <string_view>

#include "sync/repo/git_dir.hpp"
#include "win32/win32.hpp"

namespace kiv::detail {
namespace {

// FILETIME counts 100 ns ticks from 1601; system_clock counts from 1970.
constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000;

std::chrono::system_clock::time_point to_time_point(const FILETIME& ft) {
    const auto ticks = static_cast<std::int64_t>((std::uint64_t{ft.dwHighDateTime} << 32) |
                                                 ft.dwLowDateTime);
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            Ticks(ticks - ticks_1601_to_1970)));
}

bool named_git(std::wstring_view exe) {
    if (exe.size() < 3) return false;
    return std::towlower(exe[0]) == L'g' && std::towlower(exe[1]) == L'i' &&
           std::towlower(exe[2]) == L't';
}

}  // namespace

// Another process's working directory is not readable on Windows without
// reading its memory, so every git process (git.exe, git-remote-https.exe,
// ...) that this process did not start counts as at work in the repository:
// a clean-up then waits for a quieter moment, which is the safe side. A git
// holding a lock file open also keeps Windows from deleting it.
bool other_git_at_work(const std::vector<std::filesystem::path>&) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
         more = ::Process32NextW(snapshot, &entry)) {
        found = named_git(entry.szExeFile) && entry.th32ProcessID != self &&
                entry.th32ParentProcessID != self;
    }
    ::CloseHandle(snapshot);
    return found;
}

// The file system stamps files from the system time as of the last clock
// tick, not the precise time: a file created just after a precise reading
// could look older than it. Reading the same coarse clock keeps "created
// since" exact.
std::chrono::system_clock::time_point file_clock_now() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return to_time_point(now);
}

// The last write time of a new file, not its creation time: NTFS gives a
// file made under the name of one removed a moment before that file's
// creation time, and the probes of one process share a name.
std::chrono::system_clock::time_point file_system_now(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / (L"kiv-clock-" + std::to_wstring(::GetCurrentProcessId()));
    // Made only when new, as the name itself: an old probe, or a link planted
    // under the name, is removed first and never opened (deleting a link's
    // target on close would remove someone else's file).
    ::DeleteFileW(probe.c_str());
    const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE |
                                       FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_clock_now();
    FILETIME written{};
    const bool ok = ::GetFileTime(h, nullptr, nullptr, &written);
    ::CloseHandle(h);
    return ok ? to_time_point(written) : file_clock_now();
}

// Opened for its attributes only, with every kind of sharing, so neither a
// git holding the file nor our query disturbs the other; a link is queried
// itself, not followed.
std::optional<std::chrono::system_clock::time_point> file_created_at(
    const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    FILETIME created{};
    FILETIME written{};
    const bool ok = ::GetFileTime(h, &created, nullptr, &written);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    // A lock file that a git of the person's own keeps writing has a fresh
    // modification time; its creation time still tells it apart from ours.
    const bool has_creation = created.dwHighDateTime != 0 || created.dwLowDateTime != 0;
    return to_time_point(has_creation ? created : written);
}

// A process that holds the index open (an editor's git integration, a
// virus scanner) makes a rename over it fail or wait: git's own commands
// take the index back instead.
bool replace_index(const GitDirs&, const std::filesystem::path&, const std::function<bool()>&) { return false; }

}  // namespace kiv::detail
