// What the listing and the bringing back of kiv's stash entries share: git
// run in the worktree at `top` under the caller's limit, a git failure in a
// person's words, and one file of an entry as git gives it. Free functions
// on the caller's thread. Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/pull_types.hpp>

namespace kiv::detail {

inline constexpr std::string_view symlink_mode = "120000";
inline constexpr std::string_view gitlink_mode = "160000";
inline constexpr std::string_view executable_mode = "100755";

// One file of a stash entry as git's raw diff (or ls-tree) gives it: what
// the entry holds at that path.
struct Change {
    std::string mode;
    std::string blob;
    char status = 'A';
    std::string path;
};

[[nodiscard]] std::expected<GitOutput, GitRunError> git_out(const std::filesystem::path& top,
                                                            std::vector<std::string> args,
                                                            std::chrono::nanoseconds limit,
                                                            std::string_view input = {},
                                                            const GitEnvironment& env = {});

[[nodiscard]] std::expected<std::string, GitRunError> git_text(const std::filesystem::path& top,
                                                               std::vector<std::string> args,
                                                               std::chrono::nanoseconds limit,
                                                               const GitEnvironment& env = {});

/// Output git wrote for a command that succeeded, bytes as they are.
[[nodiscard]] std::expected<std::string, GitRunError> git_bytes(const std::filesystem::path& top,
                                                                std::vector<std::string> args,
                                                                std::chrono::nanoseconds limit,
                                                                std::string_view input = {});

/// The failure at `step`, sorted into its kind, with `message`.
[[nodiscard]] PullError failure(GitRunError error, PullStep step, std::string message,
                                std::chrono::nanoseconds limit);

/// A name git gave, as a person reads it.
[[nodiscard]] std::string shown_git_name(std::string_view name);

}  // namespace kiv::detail
