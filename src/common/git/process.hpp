// Private platform interface of the git runner: start a program found on PATH
// in its own process group, feed its input while draining both outputs, wait
// for its end without reaping it, terminate its group, reap it. One
// implementation file per platform. A Process is owned by one thread; only
// terminate_group may be called from another (the watchdog).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kiv::detail {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
};

struct ProcessOutput {
    std::string out;
    std::string err;
};

class Process {
public:
    /// Starts argv[0], looked up on PATH, with argv as its argument vector.
    [[nodiscard]] static std::expected<Process, std::error_code> spawn(
        const std::vector<std::string>& argv, SpawnOptions options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    /// A process that was never reaped is killed with its group and reaped, so
    /// no zombie and no descriptor outlives the object.
    ~Process();

    [[nodiscard]] std::uint32_t id() const noexcept { return static_cast<std::uint32_t>(pid_); }

    /// Writes `input` to a piped standard input (then closes it) while reading
    /// both piped outputs to end of file. Once the process itself has ended,
    /// outputs are awaited for at most `grace` more, and not at all once
    /// `abandon` is set: a process that left the group must not hold the call.
    /// A failed read throws FatalError.
    [[nodiscard]] ProcessOutput communicate(std::span<const std::byte> input,
                                            std::chrono::milliseconds grace,
                                            const std::atomic<bool>* abandon = nullptr);

    /// Waits for the process to end and returns its exit code (128 + signal
    /// number when a signal ended it) without reaping it, so its id, and the
    /// id of its group, cannot be reused while a watchdog may still signal it.
    [[nodiscard]] std::expected<int, std::error_code> wait_exited();

    /// Reaps the ended process. Call only after every thread that may signal
    /// it has been joined.
    void reap() noexcept;

    /// Kills the process group at once and reaps the process.
    void kill_and_reap() noexcept;

private:
    Process() = default;
    void close_fds() noexcept;

    int pid_ = -1;
    bool reaped_ = true;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

/// Ends the process group led by `pid` at once, without a chance to refuse.
/// Errors (the group is already gone) are ignored.
void terminate_group(std::uint32_t pid) noexcept;

}  // namespace kiv::detail
