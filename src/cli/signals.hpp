// The requests a person makes of a running `kiv watch`: stop (SIGINT,
// SIGTERM; Ctrl-C, Ctrl-Break, closing the console or the stop event of the
// windowless launcher on Windows) and sync
// now (SIGHUP on Linux); word that the machine woke or its network changed;
// and word that a worktree's files changed. The process's requests are
// served on a thread of their own and reach every worktree's watch, each
// through a Requests of its own, so a watch sleeps in one wait until its
// next tick or a request; a second stop ends every git under way before
// kiv exits 130. One RequestHub per process; its serving threads only flag
// and wake the watches. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::cli {

enum class Request {
    None,
    Stop,
    SyncNow,
    Changed,
    /// The machine woke from sleep, or its network changed.
    Awake,
};

class RequestHub;

/// One watch's requests: the process's, and its own worktree's saves.
class Requests {
public:
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;
    ~Requests();

    /// Sleeps until `deadline` or a request, whichever comes first.
    Request wait_until(std::chrono::system_clock::time_point deadline);
    /// The process stops, or this watch alone does.
    [[nodiscard]] bool stop_requested() const noexcept;
    /// While a pull is under way, a first stop says that the pull finishes.
    void pulling(bool under_way) noexcept;

    /// Called from a change watch's thread: the worktree's files changed.
    void changed();
    /// Ends this watch alone (its worktree left the list a watch of all keeps).
    void stop();

private:
    friend class RequestHub;
    explicit Requests(RequestHub& hub) : hub_(hub) {}

    RequestHub& hub_;
    // Guarded by the hub's mutex.
    bool sync_now_ = false;
    bool changed_ = false;
    bool awake_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pulling_{false};
};

class RequestHub {
public:
    /// Starts serving the requests; call before any other thread starts, so
    /// that every later thread leaves the signals to the serving one.
    static RequestHub& install();

    /// A watch's own requests, which hear every request of the process's
    /// from now on.
    [[nodiscard]] std::unique_ptr<Requests> open();
    [[nodiscard]] bool stop_requested() const noexcept { return stop_.load(); }

    /// Called by the platform's serving code.
    void stop();
    /// A stop that a later one never turns into "stop now": for the
    /// system's and the launcher's requests, which may come twice, over two
    /// paths, for one wish to end.
    void stop_after_step();
    void sync_now();
    void awake();

private:
    friend class Requests;
    RequestHub() = default;
    void start_serving();
    template <class Flag>
    void tell_all(Flag flag);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Requests*> open_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pulling_{0};
};

}  // namespace kiv::cli
