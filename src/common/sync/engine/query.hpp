// How the sync code runs git: one call through the caller's runner when it
// gave one (a test that plays git's failures), else through run_git_output;
// read-only queries in a folder on top of it; and git's failure told as a
// PullError of the check step.
// Free functions; thread-safe as the runner is. Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>

#include "text/path_text.hpp"

namespace kiv::detail {

using QueryResult = std::expected<std::string, GitRunError>;

/// The one road to git for the sync code: through the caller's runner when
/// it gave one (a test that plays the person, or git's failures), else
/// through run_git_output. What git printed, whatever its exit code.
[[nodiscard]] inline std::expected<GitOutput, GitRunError> run_through(
    const GitRunner& runner, std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
    std::chrono::nanoseconds limit, const GitEnvironment& env = {}) {
    return runner ? runner(args, input, limit, env) : run_git_output(args, input, limit, env);
}

/// The same road for a question: git's answer, trimmed, or its failure
/// (a nonzero exit among them).
[[nodiscard]] inline QueryResult run_query(const GitRunner& runner, std::span<const std::string> args,
                                           std::chrono::nanoseconds limit, const GitEnvironment& env = {}) {
    return to_run_git_result(run_through(runner, args, std::nullopt, limit, env));
}

/// git with `args` in `dir` ("git -C DIR ...").
[[nodiscard]] inline QueryResult git_in(const std::filesystem::path& dir, std::vector<std::string> args,
                                        std::chrono::nanoseconds limit, const GitRunner& runner) {
    args.insert(args.begin(), {"-C", path_text(dir)});
    return run_query(runner, args, limit);
}

/// git could not answer a question (missing, out of time, or it said no).
[[nodiscard]] inline std::unexpected<PullError> query_failed(GitRunError error) {
    using Kind = PullError::Kind;
    const Kind kind = std::holds_alternative<GitRunError::SpawnFailed>(error.kind) ? Kind::GitMissing
                      : std::holds_alternative<GitRunError::Timeout>(error.kind)   ? Kind::Timeout
                                                                                   : Kind::GitFailed;
    return std::unexpected(PullError{kind, PullStep::Check, std::move(error), {}, {}});
}

}  // namespace kiv::detail
