// Small rules the engine and the front end share: how a git failure and a
// refusal are told apart, where branches live, and how an entry of the
// stash is named. Pure; thread-safe. Internal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <kiv/git/git_run_error.hpp>
#include <kiv/sync/pull_types.hpp>

namespace kiv::detail {

/// Where a branch's ref lives.
inline constexpr std::string_view branch_ref_prefix = "refs/heads/";

/// True when git ran and said no (exited non-zero, or was ended by a
/// signal from outside), rather than not starting or running out of time.
[[nodiscard]] inline bool is_nonzero(const GitRunError& error) noexcept {
    return std::holds_alternative<GitRunError::Nonzero>(error.kind);
}

/// A refusal: nothing run that writes, nothing recorded.
[[nodiscard]] inline std::unexpected<PullError> refuse(PullError::Kind kind, PullStep step, std::string message,
                                                       PullReport done = {}) {
    return std::unexpected(PullError{kind, step, std::nullopt, std::move(message), std::move(done)});
}

/// The last part of a path as git lists it ('/' between folders).
[[nodiscard]] inline std::string_view base_name(std::string_view path) noexcept {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// The folder a path as git lists it lies in; empty at the top.
[[nodiscard]] inline std::string_view folder_of(std::string_view path) noexcept {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

/// The name ("stash@{2}") that the stash gives the entry `id` now, from
/// "git stash list --format=%H": a later entry moves it down.
[[nodiscard]] std::optional<std::string> stash_name_in(std::string_view listed, std::string_view id);

}  // namespace kiv::detail
