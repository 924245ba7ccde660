/*
 * Runs git in the worktree and sorts how it ended into text, raw bytes or a PullError. git_text
 * and git_bytes both go through git_out and turn its result into output or an error. On an error,
 * failure adds the step, the message and, for a timeout, the limit.
 */
#include "sync/front/restore_git.hpp"

#include <span>
#include <utility>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/engine/query.hpp"
#include "sync/repo/git_dir.hpp"

namespace kiv::detail {

namespace fs = std::filesystem;
using Kind = PullError::Kind;
using GitResult = std::expected<std::string, GitRunError>;

std::expected<GitOutput, GitRunError> git_out(const fs::path& top, std::vector<std::string> args,
                                              std::chrono::nanoseconds limit, std::string_view input,
                                              const GitEnvironment& env) {
    // -C is git's own option, so it stands before the subcommand: {"cat-file", "blob", id} becomes
    // {"-C", top, "cat-file", "blob", id}.
    args.insert(args.begin(), {"-C", detail::path_text(top)});
    std::optional<std::span<const std::byte>> bytes;
    // Views the caller's bytes without a copy; empty input leaves this unset.
    if (!input.empty()) bytes = std::as_bytes(std::span(input.data(), input.size()));
    return run_through(nullptr, args, bytes, limit, env);
}

GitResult git_text(const fs::path& top, std::vector<std::string> args, std::chrono::nanoseconds limit,
                   const GitEnvironment& env) {
    return to_run_git_result(git_out(top, std::move(args), limit, {}, env));
}

std::expected<std::string, GitRunError> git_bytes(const fs::path& top, std::vector<std::string> args,
                                                  std::chrono::nanoseconds limit, std::string_view input) {
    auto out = git_out(top, std::move(args), limit, input);
    if (!out) return std::unexpected(std::move(out.error()));
    // git_out hands back a nonzero exit as a value, so it becomes an error here, with stderr as
    // its text.
    if (out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(std::move(out->err)), out->exit_code, 0}});
    return std::move(out->out);
}

PullError failure(GitRunError error, PullStep step, std::string message, std::chrono::nanoseconds limit) {
    // Read before `error` is moved below; a nonzero exit falls through to GitFailed.
    const Kind kind = std::holds_alternative<GitRunError::SpawnFailed>(error.kind) ? Kind::GitMissing
                      : std::holds_alternative<GitRunError::Timeout>(error.kind)   ? Kind::Timeout
                                                                                   : Kind::GitFailed;
    PullError e{kind, step, std::move(error), std::move(message), {}};
    if (kind == Kind::Timeout) e.limit = e.next_limit = limit;
    return e;
}

std::string shown_git_name(std::string_view name) { return shown_name(lossy_utf8(name)); }

}  // namespace kiv::detail
