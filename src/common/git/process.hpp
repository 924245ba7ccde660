// Private platform interface of the git runner: start a program found on PATH
// in its own process group (optionally its own session; on Windows a job)
// with an adjusted environment, feed its input while draining both outputs,
// wait for its end without reaping it, end its group, reap it. One
// implementation file per platform. A Process is owned by one thread; the
// ProcessGroup it hands out may be ended from any thread (the watchdog, a
// request to end every run under way).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv::detail {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    /// Start the child in a session of its own, without a controlling
    /// terminal; it still leads a process group of its own.
    bool new_session = false;
    /// End the child (SIGTERM) when the thread that started it ends, however
    /// it ends; on Windows a job object already ends it with the caller.
    bool end_with_caller = false;
    /// Variables of the caller's environment that the child does not get.
    std::span<const std::string_view> env_remove{};
    /// (name, value) pairs the child gets on top; of two with one name, the later wins.
    std::span<const std::pair<std::string, std::string>> env_set{};
    /// Windows: the arguments after the program go onto the command line as
    /// they stand, unquoted, for a program that reads its line its own way
    /// (cmd.exe). POSIX passes every argument as it stands in any case.
    bool verbatim_arguments = false;
};

/// The system shell's argument list for a person's `command`: "/bin/sh -c"
/// on POSIX; on Windows the system folder's cmd.exe with "/d /s /c" and the
/// command in quotes, which /s takes away, to be spawned with
/// verbatim_arguments, so that cmd reads the command as typed at its prompt.
[[nodiscard]] std::vector<std::string> shell_argv(std::string_view command);

struct ProcessOutput {
    std::string out;
    std::string err;
};

/// Told of each piece of output as it is read, before it is kept: `stream`
/// 1 for standard output, 2 for standard error. Called on the thread that
/// serves the pipes.
using OutputObserver = std::function<void(int stream, std::string_view bytes)>;

/// How a process ended: its exit code, or the signal that ended it (code 0 then).
struct ExitStatus {
    int code = 0;
    int signal = 0;
    [[nodiscard]] bool success() const noexcept { return code == 0 && signal == 0; }
    bool operator==(const ExitStatus&) const = default;
};

/// A grace for Process::communicate that never runs out: the pipes are
/// served until both outputs reach end of file, however long that takes.
inline constexpr std::chrono::milliseconds until_end_of_file = std::chrono::milliseconds::max();

/// How often a wait of Process::communicate that nothing else would end looks
/// again: at the abandon flag, and for the end of a process where the wait
/// itself cannot see it.
inline constexpr std::chrono::milliseconds pipe_poll_interval{20};

/// What Process::communicate knows between two waits on its pipes.
struct PipeState {
    /// When the process was seen to end, if it has.
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    std::chrono::milliseconds grace{};
    /// There is an abandon flag to look at, and whether it is set.
    bool abandon_watched = false;
    bool abandoned = false;
    /// The wait itself returns when the process ends (a pidfd, the process
    /// handle); else the end is looked for every poll interval.
    bool end_wakes_wait = true;
};

/// The next step of Process::communicate: stop serving the pipes, or wait on
/// them for at most `wait` (none: until something is ready).
struct PipeWait {
    bool stop = false;
    std::optional<std::chrono::milliseconds> wait;
    bool operator==(const PipeWait&) const = default;
};

/// communicate's deadline rule, the same on every platform: the pipes are
/// served until end of file; once the process has ended, for at most `grace`
/// more, and not at all once the abandon flag is set. Pure: `now` is the clock.
[[nodiscard]] inline PipeWait next_pipe_wait(const PipeState& c,
                                             std::chrono::steady_clock::time_point now) noexcept {
    if (!c.ended_at) {
        if (c.end_wakes_wait) return {};
        return {.wait = pipe_poll_interval};
    }
    constexpr PipeWait stop{.stop = true, .wait = std::nullopt};
    if (c.abandoned) return stop;
    std::optional<std::chrono::milliseconds> wait;
    if (c.grace != until_end_of_file) {
        const auto left = *c.ended_at + c.grace - now;
        if (left <= std::chrono::steady_clock::duration::zero()) return stop;
        wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    }
    // Wake up often enough to notice a watchdog that gives up on us.
    if (c.abandon_watched) wait = std::min(wait.value_or(pipe_poll_interval), pipe_poll_interval);
    return {.wait = wait};
}

/// The whole group of a started process, for ending it from any thread: on
/// POSIX the process group its leader heads, named by the leader's id; on
/// Windows its job object, through a handle of its own that copies share, so
/// it stays valid on its own. Copies name the same group.
class ProcessGroup {
public:
    /// Names no group: terminate does nothing.
    ProcessGroup() = default;

    /// Ends the group. POSIX: SIGTERM to the group, so git can remove its lock
    /// files, then SIGKILL as soon as the leader has ended or `grace` has
    /// passed, whichever comes first. Windows: the job ends at once (there is
    /// no request git could act on). The leader's id may name another process
    /// once the leader is reaped: on POSIX call this only while the Process
    /// that handed the group out is not reaped. Errors (the group is already
    /// gone) are ignored.
    void terminate(std::chrono::milliseconds grace) const noexcept;

private:
    friend class Process;
#ifdef _WIN32
    std::shared_ptr<void> job_;
#else
    explicit ProcessGroup(int leader) noexcept : leader_(leader) {}
    int leader_ = -1;
#endif
};

class Process {
public:
    /// Starts argv[0], looked up in the absolute folders of PATH only (never the
    /// current folder, nor a relative or empty entry), with argv as its argument vector.
    /// The caller's environment is read, never changed.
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

    /// The process's whole group (see ProcessGroup), to end from any thread.
    [[nodiscard]] ProcessGroup group() const;

    /// Writes `input` to a piped standard input (then closes it) until it is
    /// all written or the process closes its end, while reading both piped
    /// outputs to end of file. Once the process itself has ended, the pipes
    /// are served for at most `grace` more, and not at all once `abandon` is
    /// set: a process that left the group must not hold the call.
    /// `observer`, when set, hears each piece of output as it arrives; what
    /// it throws leaves the call (the process is still running then).
    /// A failed read throws FatalError.
    [[nodiscard]] ProcessOutput communicate(std::span<const std::byte> input,
                                            std::chrono::milliseconds grace,
                                            const std::atomic<bool>* abandon = nullptr,
                                            const OutputObserver& observer = nullptr);

    /// Waits for the process to end and tells how, without reaping it, so its
    /// id, and the id of its group, cannot be reused while a watchdog may
    /// still signal it.
    [[nodiscard]] std::expected<ExitStatus, std::error_code> wait_status();

    /// wait_status folded into one number the way a shell does (128 + signal
    /// for a signal), for callers that only ask whether it is zero: the number
    /// cannot tell a signal from an exit code above 128.
    [[nodiscard]] std::expected<int, std::error_code> wait_exited() {
        const auto status = wait_status();
        if (!status) return std::unexpected(status.error());
        return status->signal != 0 ? 128 + status->signal : status->code;
    }

    /// Reaps the ended process. Call only after every thread that may signal
    /// it has been joined.
    void reap() noexcept;

    /// Kills the process group at once and reaps the process.
    void kill_and_reap() noexcept;

private:
    Process() = default;
    void close_fds() noexcept;

#ifdef _WIN32
    // Windows handles, kept as void* so that no caller sees <windows.h>. The
    // job holds git and everything it starts; reap ends them all.
    std::uint32_t pid_ = 0;
    bool reaped_ = true;
    void* process_ = nullptr;
    void* job_ = nullptr;
    // The job again, through the duplicated handle that group() hands out.
    ProcessGroup group_;
    void* in_ = nullptr;
    void* out_ = nullptr;
    void* err_ = nullptr;
#else
    int pid_ = -1;
    bool reaped_ = true;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
#endif
};

}  // namespace kiv::detail
