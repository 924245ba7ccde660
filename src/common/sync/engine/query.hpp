// Read-only git queries outside a pull's session: run in a folder through the
// caller's runner when it gave one (a test that plays git's failures), else
// through run_git; and git's failure told as a PullError of the check step.
// Free functions; thread-safe as the runner is. Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>

#include "text/path_text.hpp"

namespace kiv::detail {

using QueryResult = std::expected<std::string, GitRunError>;

[[nodiscard]] inline QueryResult run_query(const GitRunner& runner, const std::vector<std::string>& args,
                                           std::chrono::nanoseconds limit) {
    if (runner) return to_run_git_result(runner(args, std::nullopt, limit, {}));
    return run_git(args, std::nullopt, limit);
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
