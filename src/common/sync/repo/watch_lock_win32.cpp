// Windows side of the watch lock: the sharing mode of an open handle. The
// watch keeps "kiv-watch" open for writing and lets others only read it, so a
// second watch's open for writing fails with a sharing violation while a look
// can still read the id. Windows closes a process's handles however it ends.
// The handle is not inheritable, so no program the watch starts keeps it.
#include <windows.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <kiv/sync/watch_lock.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// running_watch keeps writers out for the moment its handle is open; a
// watch starting in that moment tries again for this long before it believes
// another watch holds the file.
constexpr std::chrono::milliseconds look_grace{250};
constexpr std::chrono::milliseconds retry_interval{10};

std::optional<fs::path> lock_path(const fs::path& top) {
    const auto dirs = detail::locate_git_dirs(top);
    if (!dirs) return std::nullopt;
    return dirs->git_dir / "kiv-watch";
}

// No security attributes: the handle is not inherited. A link (a reparse
// point) under the name is opened as itself and refused, never followed.
HANDLE open_lock_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
    const HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        ::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// The id as written: decimal digits ending in a newline. Anything else (an
// empty file the holder has not written yet) names nobody. The open lets the
// holder go on writing.
std::optional<std::uint64_t> read_pid(const fs::path& path) {
    const HANDLE h = open_lock_file(path, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    char text[32];
    DWORD n = 0;
    const bool read = ::ReadFile(h, text, sizeof text, &n, nullptr) != 0;
    ::CloseHandle(h);
    if (!read || n < 2 || text[n - 1] != '\n') return std::nullopt;
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(text, text + n - 1, pid);
    if (ec != std::errc() || end != text + n - 1) return std::nullopt;
    return pid;
}

void write_pid(HANDLE h) {
    const std::string text = std::to_string(::GetCurrentProcessId()) + '\n';
    DWORD written = 0;
    // Emptied first, so that a shorter id never ends in a longer one's
    // digits. A lock whose id could not be written still keeps a second
    // watch out.
    if (::SetEndOfFile(h))
        (void)::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

WatchLock::WatchLock(WatchLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

WatchLock& WatchLock::operator=(WatchLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

WatchLock::~WatchLock() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool WatchLock::held() const noexcept { return handle_ != nullptr; }

std::expected<WatchLock, WatchHeld> take_watch_lock(const fs::path& top) {
    const auto path = lock_path(top);
    if (!path) return WatchLock();
    // A link or a FIFO planted under the name goes first: a watch that took
    // no lock would let a second one start beside it. A folder stays, and
    // the watch runs unlocked, as where no lock file can be made.
    if (std::error_code ec; !std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec)))
        (void)detail::clear_own_file(*path);
    const auto deadline = std::chrono::steady_clock::now() + look_grace;
    for (;;) {
        const HANDLE h = open_lock_file(*path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
        if (h != INVALID_HANDLE_VALUE) {
            write_pid(h);
            return WatchLock(h);
        }
        if (::GetLastError() != ERROR_SHARING_VIOLATION) {
            // A watch of someone who may write the git directory can still hold it.
            if (auto other = running_watch(top)) return std::unexpected(*other);
            return WatchLock();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(WatchHeld{read_pid(*path)});
        std::this_thread::sleep_for(retry_interval);
    }
}

// An open for reading that lets nobody write fails while a watch holds the
// file open for writing: that is the test. When it succeeds, nobody holds it.
std::optional<WatchHeld> running_watch(const fs::path& top) {
    const auto path = lock_path(top);
    if (!path) return std::nullopt;
    const HANDLE h = open_lock_file(*path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    OPEN_EXISTING);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return std::nullopt;
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION) return std::nullopt;
    return WatchHeld{read_pid(*path)};
}

}  // namespace kiv
