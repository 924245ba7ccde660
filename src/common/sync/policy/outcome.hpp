// The rules behind the engine's bookkeeping, and the fixed texts it shares
// with its tests: reason texts, the retry schedule, timestamps. Pure
// functions but now_timestamp; thread-safe. Internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <kiv/git/git_run_error.hpp>
#include <kiv/settings_store/settings_store.hpp>

namespace kiv {

/// The stash message under which uncommitted work is kept before an abort.
inline constexpr std::string_view kept_before_abort_message =
    "kiv: uncommitted work kept before aborting an unfinished rebase";

/// The stash message of a pull that keeps the person's work in place.
inline constexpr std::string_view set_aside_message = "kiv: your changes, set aside for a pull";

/// The start of the failure text of a pull that found another pull of the
/// same worktree still under way.
inline constexpr std::string_view busy_text = "fatal: busy: another pull of ";

/// The stored reason for a failure: "spawn-failed", "timeout", "io: ...",
/// "nonzero: " and git's error text, or its exit status when git said
/// nothing. Kept to a few kilobytes, cut at a character boundary and marked.
[[nodiscard]] std::string failure_reason(const GitRunError& error);

/// Applies a pull's outcome to `settings`, taking `now` as the current time.
void apply_pull_outcome(SyncSettings& settings,
                        const std::expected<std::string, GitRunError>& result,
                        std::string_view now);

/// Delay before the next attempt: 60 s, 5 min, 15 min, 1 h, 6 h, then 1 day.
[[nodiscard]] std::chrono::seconds retry_delay(std::uint32_t step) noexcept;

/// `now` plus `delay` as UTC timestamp text; `now` unchanged when it does not parse.
[[nodiscard]] std::string next_retry_time(std::string_view now, std::chrono::seconds delay);

/// The current UTC time as timestamp text, the fraction cut.
[[nodiscard]] std::string now_timestamp();

/// Raises a count by one, stopping at its largest value.
inline void saturating_increment(std::uint32_t& counter) noexcept {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace kiv
