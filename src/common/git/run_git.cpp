#include <kiv/git/run_git.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <kiv/fatal_error.hpp>
#include "git/process.hpp"
#include "git/run_deadline.hpp"
#include <kiv/text/text.hpp>

namespace kiv {
namespace {

// Once git itself has ended, a process that left its group (ssh's connection
// master, say) may still hold the pipes; we wait this long for end of file.
constexpr std::chrono::milliseconds output_grace{1000};

// At the limit, git gets this long to remove its lock files after SIGTERM
// before its group is killed; short, so a git that ignores SIGTERM cannot
// hold the call much past the limit.
constexpr std::chrono::milliseconds termination_grace{250};

// The variables git itself clears for a child that works in another
// repository (local_repo_env in git's environment.c), and GIT_NAMESPACE. They
// point git at another repository, index, object store, history or ref
// namespace, or add configuration (which can name programs to run), and are
// set inside git hooks and aliases: a run started there would act on the
// hook's repository, or with the caller's configuration, instead of the one
// `-C` names. GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n are inert without
// GIT_CONFIG_COUNT, so git clears only the count, and so do we. A variable
// the call sets itself (kiv's own index) is set after these are removed.
constexpr std::array<std::string_view, 16> redirecting_variables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
};

// A one-shot completion channel: the runner sends at most one message; the
// watchdog waits for it with a time limit, and learns when the runner has
// gone without sending.
class Completion {
public:
    enum class Received { Message, TimedOut, Disconnected };

    // The runner's end goes away, with or without its one message. One lock
    // and one wake-up: the watchdog is joined right after, and every extra
    // hand-off between the threads costs a cross-CPU wake on the caller's path.
    void close(bool with_message) {
        {
            std::lock_guard lock(mutex_);
            sent_ = with_message;
            sender_alive_ = false;
        }
        cv_.notify_one();
    }

    // The clock's end (a limit too large to represent) means: no limit.
    Received receive_until(detail::RunClock::time_point deadline) {
        std::unique_lock lock(mutex_);
        const auto done = [&] { return sent_ || !sender_alive_; };
        if (deadline == detail::RunClock::time_point::max()) {
            cv_.wait(lock, done);
        } else if (!cv_.wait_until(lock, deadline, done)) {
            return Received::TimedOut;
        }
        return sent_ ? Received::Message : Received::Disconnected;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool sent_ = false;
    bool sender_alive_ = true;
};

// How a run was cut short from here: at its limit (or by
// terminate_running_gits), and whether that was its overall limit.
struct CutShort {
    std::atomic<bool> cut{false};
    std::atomic<bool> overall{false};
    // Cut by the watchdog for a silence, not by terminate_running_gits.
    std::atomic<bool> silent{false};
};

// Ends git's group at the deadline, unless the run completes first. A limit
// on silence moves the deadline on while git writes: the watchdog wakes at
// the deadline it knew and, when output has moved it on meanwhile, sleeps
// until the new one. A git that writes steadily wakes it about once per
// limit, never once per write, and the pipes' thread only stores a time.
void watchdog(Completion& channel, const detail::RunDeadline& deadline, CutShort& cut_short,
              const detail::ProcessGroup& group) {
    for (;;) {
        const auto received = channel.receive_until(deadline.deadline());
        if (received == Completion::Received::Message) return;
        if (received == Completion::Received::Disconnected) break;
        if (detail::RunClock::now() >= deadline.deadline()) break;
    }
    cut_short.overall.store(deadline.overall_ran_out(), std::memory_order_relaxed);
    cut_short.silent.store(deadline.limits().on_silence && !deadline.overall_ran_out(), std::memory_order_relaxed);
    cut_short.cut.store(true, std::memory_order_relaxed);
    group.terminate(termination_grace);
}

// Starts the watchdog, then disconnects and joins it on every way out of the
// run, including an exception while collecting output: the watchdog then
// fires and kills git. Since it always joins, what the watchdog reaches can
// live on the run's stack, declared before the guard.
class WatchdogGuard {
public:
    // Throws FatalError, having killed git, when the thread cannot start:
    // unbounded git must not outlive a run that cannot watch it.
    WatchdogGuard(detail::Process& process, Completion& channel, const detail::RunDeadline& deadline,
                  CutShort& cut_short, const detail::ProcessGroup& group)
        : channel_(channel) {
        try {
            thread_ = std::thread([&channel, &deadline, &cut_short, &group] {
                watchdog(channel, deadline, cut_short, group);
            });
        } catch (const std::system_error& e) {
            process.kill_and_reap();
            throw FatalError("failed to spawn thread", e.what());
        }
    }
    WatchdogGuard(const WatchdogGuard&) = delete;
    WatchdogGuard& operator=(const WatchdogGuard&) = delete;
    ~WatchdogGuard() { finish(false); }

    void finish(bool completed) {
        if (!thread_.joinable()) return;
        channel_.close(completed);
        thread_.join();
    }

private:
    Completion& channel_;
    std::thread thread_;
};

class ListedRun;

// The runs under way in this process. A run is listed from just after its
// watchdog starts until just before git is reaped, and the lock is held while
// a group is ended, so no group ended from here can name a reaped leader
// whose id the system may have given to another process.
struct RunningGits {
    std::mutex mutex;
    std::vector<ListedRun*> runs;
};

RunningGits& running_gits() {
    static RunningGits list;
    return list;
}

// A run under way, as terminate_running_gits sees it: git's group, and the
// run's flag that makes it give up on the pipes and report a timeout. Listed
// for as long as it lives, or until leave().
class ListedRun {
public:
    ListedRun(const detail::ProcessGroup& group, CutShort& cut_short)
        : group_(group), cut_short_(cut_short) {
        RunningGits& list = running_gits();
        const std::lock_guard lock(list.mutex);
        list.runs.push_back(this);
    }
    ListedRun(const ListedRun&) = delete;
    ListedRun& operator=(const ListedRun&) = delete;
    ~ListedRun() { leave(); }

    void leave() noexcept {
        if (!listed_) return;
        RunningGits& list = running_gits();
        const std::lock_guard lock(list.mutex);
        std::erase(list.runs, this);
        listed_ = false;
    }

    // As the watchdog does at the limit: the flag first, so the run stops
    // waiting for the pipes as soon as git has ended.
    void end() const noexcept {
        cut_short_.cut.store(true, std::memory_order_relaxed);
        group_.terminate(termination_grace);
    }

private:
    const detail::ProcessGroup& group_;
    CutShort& cut_short_;
    bool listed_ = true;
};

std::vector<std::string> git_argv(std::span<const std::string> args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back("git");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// No prompt of git's own: nobody may be there to answer it, and it would
// stall a background run until the time limit. The caller's pairs come
// last, so they win.
GitEnvironment run_environment(const GitEnvironment& extra_env) {
    GitEnvironment env;
    env.reserve(extra_env.size() + 1);
    env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
}

// What a run saw of git: its outputs, how it ended, and whether it was cut
// short from here (at the limit, or by terminate_running_gits).
struct Finished {
    detail::ProcessOutput output;
    std::expected<detail::ExitStatus, std::error_code> status;
    bool cut_short = false;
    bool overall = false;
    bool silent = false;
};

GitRunError timed_out(Finished& run) {
    return GitRunError{GitRunError::Timeout{lossy_utf8(std::move(run.output.err)), run.overall, run.silent}};
}

// What the pipes' server tells of each piece of output: the deadline hears
// it when the limit is on silence, the caller's callback hears standard
// error. Nothing at all for a plain run, which then costs what it always did.
detail::OutputObserver observer_of(detail::RunDeadline& deadline, const GitRunOptions& options) {
    if (!deadline.limits().on_silence && !options.on_stderr) return nullptr;
    return [&deadline, &options](int stream, std::string_view bytes) {
        if (deadline.limits().on_silence) deadline.heard();
        if (stream == 2 && options.on_stderr) options.on_stderr(bytes);
    };
}

const GitRunOptions plain_run{};

// Serves git's pipes and waits for its end under the watchdog, listed among
// the runs under way meanwhile. git is not reaped here: the caller reaps it
// once nothing can signal its group any more.
Finished collect(detail::Process& process, std::span<const std::byte> input,
                 std::chrono::nanoseconds limit, const GitRunOptions& options = plain_run) {
    const detail::ProcessGroup group = process.group();
    Completion channel;
    CutShort cut_short;
    detail::RunDeadline deadline({.limit = limit,
                                  .on_silence = options.limit_on_silence,
                                  .overall = options.overall_limit});
    const detail::OutputObserver observer = observer_of(deadline, options);
    WatchdogGuard guard(process, channel, deadline, cut_short, group);
    // Listed after the watchdog has started: a run whose watchdog cannot
    // start kills and reaps git at once.
    ListedRun listed(group, cut_short);
    detail::ProcessOutput output = process.communicate(input, output_grace, &cut_short.cut, observer);
    auto status = process.wait_status();
    guard.finish(true);
    // Read once nothing else can set it: a run that was listed when git was
    // ended from here reports that, whatever git's own status.
    listed.leave();
    const bool ended_here = cut_short.cut.load(std::memory_order_relaxed);
    // A git ended by someone else's signal leaves its helpers (a hook, the
    // reset a stash started) at work on the repository with nobody waiting
    // for them; they must not race the caller's next command.
    if (status && status->signal != 0 && !ended_here) group.terminate(termination_grace);
    return Finished{std::move(output), std::move(status), ended_here,
                    cut_short.overall.load(std::memory_order_relaxed),
                    cut_short.silent.load(std::memory_order_relaxed)};
}

std::expected<std::string, GitRunError> result_of(Finished run) {
    if (!run.status) return std::unexpected(GitRunError{GitRunError::Io{run.status.error()}});
    if (run.cut_short) return std::unexpected(timed_out(run));
    if (run.status->success()) {
        std::string text = lossy_utf8(std::move(run.output.out));
        trim_unicode_whitespace_in_place(text);
        return text;
    }
    return std::unexpected(GitRunError{GitRunError::Nonzero{
        lossy_utf8(std::move(run.output.err)), run.status->code, run.status->signal}});
}

// git started and served to its end under the limit; nothing when it could
// not start.
std::optional<Finished> run_git_process(std::span<const std::string> args,
                                        std::optional<std::span<const std::byte>> input,
                                        std::chrono::nanoseconds limit, const GitEnvironment& extra_env,
                                        const GitRunOptions& run_options = plain_run) {
    const GitEnvironment env = run_environment(extra_env);
    const detail::SpawnOptions options{
        .in = input ? detail::Stdio::Pipe : detail::Stdio::Null,
        .new_session = true,
        // A git that outlived a killed caller would go on changing the
        // repository with no limit and no lock, racing the next pull.
        .end_with_caller = true,
        .env_remove = redirecting_variables,
        .env_set = env,
    };
    auto process = detail::Process::spawn(git_argv(args), options);
    if (!process) return std::nullopt;
    Finished run = collect(*process, input.value_or(std::span<const std::byte>{}), limit, run_options);
    // Reap only after the watchdog has joined, so it can never signal a recycled pid.
    process->reap();
    return run;
}

}  // namespace

std::expected<std::string, GitRunError> run_git(std::span<const std::string> args,
                                                std::optional<std::span<const std::byte>> input,
                                                std::chrono::nanoseconds limit,
                                                const GitEnvironment& extra_env) {
    auto run = run_git_process(args, input, limit, extra_env);
    if (!run) return std::unexpected(GitRunError{GitRunError::SpawnFailed{}});
    return result_of(std::move(*run));
}

std::expected<GitOutput, GitRunError> run_git_output(std::span<const std::string> args,
                                                    std::optional<std::span<const std::byte>> input,
                                                    std::chrono::nanoseconds limit,
                                                    const GitEnvironment& extra_env) {
    return run_git_output(args, input, limit, extra_env, plain_run);
}

std::expected<GitOutput, GitRunError> run_git_output(std::span<const std::string> args,
                                                    std::optional<std::span<const std::byte>> input,
                                                    std::chrono::nanoseconds limit,
                                                    const GitEnvironment& extra_env,
                                                    const GitRunOptions& options) {
    auto run = run_git_process(args, input, limit, extra_env, options);
    if (!run) return std::unexpected(GitRunError{GitRunError::SpawnFailed{}});
    if (!run->status) return std::unexpected(GitRunError{GitRunError::Io{run->status.error()}});
    if (run->cut_short) return std::unexpected(timed_out(*run));
    if (run->status->signal != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{
            lossy_utf8(std::move(run->output.err)), run->status->code, run->status->signal}});
    return GitOutput{std::move(run->output.out), std::move(run->output.err), run->status->code};
}

std::expected<std::string, GitRunError> to_run_git_result(std::expected<GitOutput, GitRunError> output) {
    if (!output) return std::unexpected(std::move(output.error()));
    if (output->exit_code != 0)
        return std::unexpected(
            GitRunError{GitRunError::Nonzero{lossy_utf8(std::move(output->err)), output->exit_code, 0}});
    std::string text = lossy_utf8(std::move(output->out));
    trim_unicode_whitespace_in_place(text);
    return text;
}

namespace {

// A program other than git, in a session of its own and ending with its
// caller, bounded by `limit`.
std::expected<std::string, GitRunError> run_program(const std::vector<std::string>& argv,
                                                    std::chrono::nanoseconds limit,
                                                    const GitEnvironment& extra_env, bool verbatim) {
    if (argv.empty()) return std::unexpected(GitRunError{GitRunError::SpawnFailed{}});
    const detail::SpawnOptions options{
        .new_session = true,
        .end_with_caller = true,
        .env_set = extra_env,
        .verbatim_arguments = verbatim,
    };
    auto process = detail::Process::spawn(argv, options);
    if (!process) return std::unexpected(GitRunError{GitRunError::SpawnFailed{}});
    Finished run = collect(*process, {}, limit);
    process->reap();
    return result_of(std::move(run));
}

}  // namespace

std::expected<std::string, GitRunError> run_command(std::span<const std::string> argv,
                                                    std::chrono::nanoseconds limit,
                                                    const GitEnvironment& extra_env) {
    return run_program(std::vector<std::string>(argv.begin(), argv.end()), limit, extra_env, false);
}

std::expected<std::string, GitRunError> run_shell_command(std::string_view command,
                                                          std::chrono::nanoseconds limit,
                                                          const GitEnvironment& extra_env) {
    return run_program(detail::shell_argv(command), limit, extra_env, true);
}

void terminate_running_gits() noexcept {
    RunningGits& list = running_gits();
    const std::lock_guard lock(list.mutex);
    for (const ListedRun* run : list.runs) run->end();
}

}  // namespace kiv
