// The library's only road to the git program. run_git starts git with an
// argument vector (never a shell string) in a session of its own with no
// terminal, optionally feeds it input, collects both outputs and bounds the
// whole run with a time limit enforced by a watchdog thread that ends git's
// process group (or, for a transfer, a limit on silence: no byte for that
// long); terminate_running_gits ends every run under way. Thread-safe:
// the process environment is only read, and runs on different threads share
// nothing but the list of runs under way that terminate_running_gits reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kiv/git/git_run_error.hpp>
#include <kiv/git/git_runner.hpp>

namespace kiv {

/// Runs git with `args` (each passed unchanged), `input` on a pipe when present
/// (else the null device), bounded by `limit`. git gets the caller's
/// environment without the repository-local variables that git clears for a
/// child of its own (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, the object,
/// alternate, graft, shallow and replace variables, GIT_CONFIG,
/// GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT, GIT_PREFIX, GIT_COMMON_DIR...) and
/// GIT_NAMESPACE, with GIT_TERMINAL_PROMPT=0, then `extra_env`.
/// At the limit git's group is asked to end, so git can remove its lock files,
/// and killed once git has ended or after a short grace. Returns git's standard output, lossily decoded and
/// trimmed of Unicode white space, or the failure.
/// Throws FatalError when the watchdog thread cannot start or a pipe read fails.
[[nodiscard]] std::expected<std::string, GitRunError> run_git(
    std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
    std::chrono::nanoseconds limit, const GitEnvironment& extra_env = {});

/// Runs git as run_git does, but returns its outputs whatever its exit
/// code. Fails only when git cannot start, runs out of time, is ended by a
/// signal (Nonzero with the signal) or cannot be waited for.
[[nodiscard]] std::expected<GitOutput, GitRunError> run_git_output(
    std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
    std::chrono::nanoseconds limit, const GitEnvironment& extra_env = {});

/// How a run is bounded beyond its limit, and who hears git as it writes.
/// The default is a plain run: the limit counts from the start.
struct GitRunOptions {
    /// The limit is on silence: git is ended (as at a time limit) once it has
    /// written nothing on either output for the limit, however long it has
    /// run, as git's own http.lowSpeedTime ends a stalled transfer. For a
    /// transfer whose size nobody knows beforehand (a fetch with --progress,
    /// whose progress keeps coming while bytes do).
    bool limit_on_silence = false;
    /// With limit_on_silence: git is ended this long after it started,
    /// however live, so that a peer trickling a byte now and then cannot
    /// hold the run for ever. An hour: a person's repository arrives in
    /// minutes even at a few hundred KB/s, and an hour still lets a large
    /// first fetch finish; longer would hold the worktree's pull (and the
    /// watch's next look) for longer than a person would wait.
    std::chrono::nanoseconds overall_limit = std::chrono::hours{1};
    /// Each piece of git's standard error as it arrives (bytes as git wrote
    /// them, cut anywhere), on the calling thread, before the run ends. What
    /// it throws ends git and leaves the call.
    std::function<void(std::string_view)> on_stderr = nullptr;
};

/// run_git_output, bounded and watched as `options` says. A run ended at its
/// overall limit reports Timeout with `overall` set.
[[nodiscard]] std::expected<GitOutput, GitRunError> run_git_output(
    std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
    std::chrono::nanoseconds limit, const GitEnvironment& extra_env, const GitRunOptions& options);

/// run_git's result made from a runner's: trimmed text on exit 0, Nonzero
/// with git's error text otherwise.
[[nodiscard]] std::expected<std::string, GitRunError> to_run_git_result(
    std::expected<GitOutput, GitRunError> output);

/// Ends every git that run_git has started in this process and that is still
/// running, with its whole process group (Windows: its job), as a time-out
/// would: asked to end, then killed once it has ended or after a short grace
/// (Windows: at once). Each of those runs returns GitRunError::Timeout,
/// whatever git's exit status; runs that start later are not affected.
/// For a caller that must stop now (a second Ctrl-C) without leaving a git
/// at work on the repository. Takes a lock and may wait up to 250 ms for each
/// git that ignores the request to end: call it from an ordinary thread,
/// never from a signal handler.
void terminate_running_gits() noexcept;

/// Runs a program other than git (argv[0], looked up in PATH's absolute folders) as run_git runs
/// git: in a session of its own, bounded by `limit`, its whole group ended at
/// the limit, ending with the caller, with the caller's environment plus
/// `extra_env`. For a person's own command (a notification), never for a
/// command a branch name or a settings file could choose.
[[nodiscard]] std::expected<std::string, GitRunError> run_command(
    std::span<const std::string> argv, std::chrono::nanoseconds limit,
    const GitEnvironment& extra_env = {});

/// Runs a person's command line with the system's shell as run_command runs
/// a program: POSIX "/bin/sh -c COMMAND"; Windows the system's
/// "cmd.exe /d /s /c", which reads COMMAND as typed at its prompt. The same
/// caution holds: a person's own command only.
[[nodiscard]] std::expected<std::string, GitRunError> run_shell_command(
    std::string_view command, std::chrono::nanoseconds limit, const GitEnvironment& extra_env = {});

}  // namespace kiv
