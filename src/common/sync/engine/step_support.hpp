// What the steps of a pull and the replay share: the names of kiv's files
// in the git directory, how a git failure is sorted into what a person can
// act on and recorded, the limits that grow after a time-out, and the stash
// narrowed to the person's files. Each works through the pull's Session, on
// its thread. Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull_types.hpp>

#include "sync/engine/session.hpp"

namespace kiv::detail {

// What this library keeps in a worktree's git directory. No name ends in
// ".lock", so the clean-up after a kill never takes one for git's.
inline constexpr std::string_view pull_lock_name = "kiv-pull.flock";
inline constexpr std::string_view scratch_index_name = "kiv-kept-index";
inline constexpr std::string_view fetch_limit_name = "kiv-fetch-limit";
inline constexpr std::string_view abort_limit_name = "kiv-abort-limit";
inline constexpr std::string_view rebase_limit_name = "kiv-rebase-limit";
/// HEAD and origin's tip when HEAD was last found to hold that tip.
inline constexpr std::string_view holds_name = "kiv-holds";
inline constexpr std::string_view kept_ref_prefix = "refs/kiv/kept/";
/// The person's files git leaves be (skip-worktree) while kiv's rebase stands.
inline constexpr std::string_view left_in_place_name = "kiv-left-in-place";

[[nodiscard]] bool contains(std::string_view text, std::string_view part) noexcept;
/// git's words when it has no name to put on a commit and may not guess one.
[[nodiscard]] bool is_identity_error(const GitRunError& error);

/// A git failure at `step`, sorted into its kind.
[[nodiscard]] std::unexpected<PullError> git_failed(const Session& s, GitRunError error,
                                                    PullStep step, PullReport done);
/// The failure, after recording it in the settings.
[[nodiscard]] std::unexpected<PullError> recorded(const Session& s, std::unexpected<PullError> failure);

/// The worktree as a person reads it: 'path'.
[[nodiscard]] std::string shown(const Session& s);

/// A limit that grows after each time-out, so that a command too large for
/// the caller's limit (a big fetch, an abort behind a slow checkout filter)
/// can finish on a later attempt instead of starting over for ever. Kept per
/// worktree in its git directory, as milliseconds; a success forgets it.
class GrowingLimit {
public:
    GrowingLimit(const Session& s, std::string_view name, std::chrono::nanoseconds base,
                 std::chrono::nanoseconds cap);
    [[nodiscard]] std::chrono::nanoseconds current() const;
    /// Remembers that `used` ran out; returns what the next attempt gets.
    std::chrono::nanoseconds ran_out(std::chrono::nanoseconds used) const;
    void succeeded() const;

private:
    std::optional<std::filesystem::path> file_;
    std::chrono::nanoseconds base_;
    std::chrono::nanoseconds cap_;
};

/// `args`, narrowed by a pathspec that leaves kiv's home folder out.
[[nodiscard]] std::vector<std::string> with_own_files_left_out(
    std::vector<std::string> args, const std::optional<std::string>& exclusion);
/// The stash entry made since `before` was the newest, if any.
[[nodiscard]] std::optional<std::string> new_stash_entry(const Session& s,
                                                         const std::optional<std::string>& before);

}  // namespace kiv::detail
