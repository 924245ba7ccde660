// The library's only road to the git program. run_git starts git with an
// argument vector (never a shell string), optionally feeds it input, collects
// both outputs and bounds the whole run with a time limit enforced by a
// watchdog thread that kills git's process group. Free function, no shared
// state: runs on different threads do not interact.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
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
    /// The time limit passed and git was killed; wins over any exit status.
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    /// git exited non-zero; its whole standard error, lossily decoded, untrimmed.
    struct Nonzero {
        std::string stderr_text;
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

/// Runs git with `args` (each passed unchanged), `input` on a pipe when present
/// (else the null device), bounded by `limit`. Returns git's standard output,
/// lossily decoded and trimmed of Unicode white space, or the failure.
/// Throws FatalError when the watchdog thread cannot start or a pipe read fails.
[[nodiscard]] std::expected<std::string, GitRunError> run_git(
    std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
    std::chrono::nanoseconds limit);

}  // namespace kiv
