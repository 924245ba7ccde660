// One watch per worktree: a running watch holds an OS lock on "kiv-watch" in
// the worktree's own git directory, which names its process id as text. The
// OS lets go when the holder's process ends in any way (a crash, SIGKILL), so
// a file left behind never blocks the next watch; the file's existence means
// nothing. Each linked worktree has its own. A WatchLock belongs to one
// thread; the free functions may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace kiv {

/// A watch that holds a worktree's lock.
struct WatchHeld {
    /// Its process id, when the lock file names one (a watch that has just
    /// taken the lock may not have written it yet).
    std::optional<std::uint64_t> pid;
    bool operator==(const WatchHeld&) const = default;
};

/// Held by a running watch for as long as it lives; the destructor releases
/// it. Neither it nor anything it holds is inherited by the programs the
/// watch starts: a detached `git gc --auto` could otherwise keep the worktree
/// locked long after the watch ended.
class WatchLock {
public:
    WatchLock(WatchLock&& other) noexcept;
    WatchLock& operator=(WatchLock&& other) noexcept;
    WatchLock(const WatchLock&) = delete;
    WatchLock& operator=(const WatchLock&) = delete;
    ~WatchLock();

    /// False for a lock that holds nothing: the lock file could not be made
    /// or locked (see take_watch_lock), so a second watch is not kept out.
    [[nodiscard]] bool held() const noexcept;

private:
    friend std::expected<WatchLock, WatchHeld> take_watch_lock(const std::filesystem::path& top);
    WatchLock() = default;
#ifdef _WIN32
    // A Windows HANDLE, as void* so that no caller sees <windows.h>.
    explicit WatchLock(void* handle) noexcept : handle_(handle) {}
    void* handle_ = nullptr;
#else
    explicit WatchLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
#endif
};

/// Takes the watch lock of the worktree whose top is `top` (the folder that
/// holds ".git", as find_worktree_top finds it from any of the worktree's
/// folders; a symbolic link to it finds the same file) and writes this
/// process's id into it. WatchHeld when another watch holds it: another
/// process, or another WatchLock of this one. When the lock file cannot be
/// made or locked at all (a read-only git directory, no git directory, a file
/// system without locks), the watch should still run, as it did before there
/// was a lock: the result is then a lock that holds nothing (held() is
/// false), and a caller may say that a second watch would not be noticed.
[[nodiscard]] std::expected<WatchLock, WatchHeld> take_watch_lock(const std::filesystem::path& top);

/// The watch that holds the worktree's lock, if one does: a look that takes
/// nothing, so it never makes a watch starting at the same moment refuse.
/// It sees locks of this process too. Nothing when no watch holds it or the
/// lock file cannot be read.
[[nodiscard]] std::optional<WatchHeld> running_watch(const std::filesystem::path& top);

}  // namespace kiv
