// How a run of git (or of another program run the same way) failed: the
// error type of run_git, apart from the runner itself, so that the rules that
// judge a failure need no process code. A plain value type; thread-safe as
// any value is.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace kiv {

/// Why a git run failed.
struct GitRunError {
    /// git could not be started (e.g. not on PATH).
    struct SpawnFailed {
        bool operator==(const SpawnFailed&) const = default;
    };
    /// The time limit passed, or terminate_running_gits was called, and git
    /// was killed; wins over any exit status.
    struct Timeout {
        /// What git had written to its standard error by then, lossily
        /// decoded: its progress tells a slow transfer from a silent peer.
        /// Not part of equality: a time-out is a time-out, whatever git had
        /// managed to say, and callers compare against Timeout{}.
        std::string stderr_text = {};
        /// A run whose limit was on silence was still being heard from
        /// when its overall limit ran out (GitRunOptions::overall_limit).
        bool overall = false;
        /// A run whose limit was on silence was ended because git wrote
        /// nothing for that long: it stalled, rather than ran long.
        bool silent = false;
        bool operator==(const Timeout&) const { return true; }
    };
    /// git exited non-zero; its whole standard error, lossily decoded, untrimmed.
    struct Nonzero {
        std::string stderr_text;
        /// git's exit code, or 0 when a signal ended it.
        int exit_code = 0;
        /// The signal that ended git, or 0 when it exited.
        int signal = 0;
        bool operator==(const Nonzero&) const = default;
    };
    /// Waiting for git or reading its exit status failed.
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };

    std::variant<SpawnFailed, Timeout, Nonzero, Io> kind;

    bool operator==(const GitRunError&) const = default;
};

/// One-line diagnostic: `SpawnFailed`, `Timeout`, `Nonzero { stderr: "..." }`, `Io(...)`.
[[nodiscard]] std::string diagnostic(const GitRunError& error);

}  // namespace kiv
