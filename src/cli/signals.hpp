// The requests a person makes of a running `kiv watch`: stop (SIGINT,
// SIGTERM; Ctrl-C, Ctrl-Break or closing the console on Windows) and sync
// now (SIGHUP on Linux); and word that the worktree's files changed. They
// are served on a thread of their own, so the watch sleeps in one wait until
// its next tick or a request, and a second stop ends every git under way
// before kiv exits 130. One per process; the main thread waits, the serving
// thread only flags and wakes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kiv::cli {

enum class Request { None, Stop, SyncNow, Changed };

class Requests {
public:
    /// Starts serving the requests; call before any other thread starts, so
    /// that every later thread leaves the signals to the serving one.
    static Requests& install();

    /// Sleeps until `deadline` or a request, whichever comes first.
    Request wait_until(std::chrono::system_clock::time_point deadline);
    [[nodiscard]] bool stop_requested() const noexcept { return stop_.load(); }
    /// While a pull is under way, a first stop says that the pull finishes.
    void pulling(bool under_way) noexcept { pulling_.store(under_way); }

    /// Called by the platform's serving code.
    void stop();
    void sync_now();
    /// Called from a change watch's thread: the worktree's files changed.
    void changed();

private:
    Requests() = default;
    void start_serving();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool sync_now_ = false;
    bool changed_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pulling_{false};
};

}  // namespace kiv::cli
