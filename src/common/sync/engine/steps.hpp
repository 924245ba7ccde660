// The steps of a pull and what they share: how a git failure is sorted into
// what a person can act on, the limits that grow after a time-out, the
// stash narrowed to the person's files, and the recovery of a rebase a pull
// left stopped. Each step works through the pull's Session, on its thread.
// Internal: pull.cpp runs them in order.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull.hpp>

#include "sync/engine/session.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_state.hpp"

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

/// The filters and hooks that run while git checks files out, in words
/// ("the filter 'lfs' or the post-checkout hook"); empty when none.
[[nodiscard]] std::string checkout_helpers(Session& s);

/// `args`, narrowed by a pathspec that leaves kiv's home folder out.
[[nodiscard]] std::vector<std::string> with_own_files_left_out(
    std::vector<std::string> args, const std::optional<std::string>& exclusion);
/// The stash entry made since `before` was the newest, if any.
[[nodiscard]] std::optional<std::string> new_stash_entry(const Session& s,
                                                         const std::optional<std::string>& before);

// The steps, each recording its failure.
[[nodiscard]] std::expected<void, PullError> stash(Session& s, PullReport& report);
[[nodiscard]] std::expected<void, PullError> fetch(Session& s, const std::string& branch,
                                                   PullReport& report);
/// The update onto origin's branch: a rebase, marked as the pull's own while
/// it may stop; a checkout on a branch with no commit yet; with
/// `keep_in_place`, a fast-forward where the branch holds nothing of its own,
/// and a stash only when git must have one.
[[nodiscard]] std::expected<void, PullError> rebase(Session& s, const std::string& branch,
                                                    PullReport& report, bool keep_in_place = false);

/// Asks origin for the branch's tip (report.origin_tip). True when the pull
/// can end here: the worktree holds that tip and no rebase stands stopped. A
/// WaitingForPerson refusal when `ours` stands stopped on that very tip and
/// the pull waits for the person.
[[nodiscard]] std::expected<bool, PullError> look(Session& s, const std::string& branch,
                                                  const std::optional<RebaseMark>& ours,
                                                  PullReport& report);

/// Puts the stash entry the pull made back, and drops it, when nothing that
/// arrived since `old_head` touches its files and its untracked files' paths
/// are free; else leaves it, writing nothing, and names the files.
void restore(Session& s, const std::optional<std::string>& old_head, PullReport& report);

/// Counts, on a thread of its own, the commits of origin's branch that
/// `old_head` does not hold.
[[nodiscard]] std::future<std::optional<std::uint64_t>> count_arrived(
    const Session& s, const std::string& branch, const std::optional<std::string>& old_head);

/// The worktree's own record after the pull: a success, a failure with its
/// schedule, or a wait for the person. Refusals leave it alone.
/// Nothing, or why the record could not be kept (the settings file cannot
/// be read or written).
[[nodiscard]] std::optional<std::string> record_worktree(const Session& s, const PullReport& report,
                                                         const PullError* error);

/// Takes up the rebase an earlier pull left stopped in `state_dir`.
[[nodiscard]] std::expected<void, PullError> recover_marked(Session& s,
                                                            const std::filesystem::path& state_dir,
                                                            RebaseMark mark, PullReport& report);

}  // namespace kiv::detail
