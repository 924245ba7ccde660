// Which of a watch's events reach the person's desktop, and when: a conflict
// that waits for them, pushes that stopped, a worktree that keeps failing,
// and the worktree in step again after the person was told it kept failing.
// Each is said once for as long as it stands, never at every tick. A pure
// function of the event's outcome and what was told before; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// What a desktop notification tells.
enum class NoticeKind {
    Conflict,     ///< a conflict waits for the person
    PushStopped,  ///< origin refused a push, and pushes wait for the person
    KeepsFailing, ///< pulls failed several times in a row
    InStepAgain,  ///< a pull went through after the person was told of failures
};

/// How much a notice asks of the person: the first two wait for them.
enum class NoticeUrgency { Normal, Critical };

/// A failed pull this many times in a row is worth a notice; fewer is a
/// passing fault (a network blip, a laptop waking) the watch gets over alone.
inline constexpr std::uint32_t failures_worth_a_notice = 3;

/// What one watch of one worktree has told the desktop so far.
struct NoticeMemory {
    std::uint32_t failures_in_row = 0;
    bool told_failing = false;
    /// The last conflict and push refusal told, by their message, while they
    /// stand: the same one is never told twice.
    std::optional<std::string> conflict_told;
    std::optional<std::string> push_stop_told;
    bool operator==(const NoticeMemory&) const = default;
};

/// What the worktree's record says of its failures, where it could be read:
/// it counts across the watch's restarts, and knows a worktree kiv tries
/// only once a day (origin says the repository does not exist).
struct RecordedFailures {
    std::uint32_t in_row = 0;
    bool failing = false;
};

struct NoticeDecision {
    std::optional<NoticeKind> notice;
    NoticeMemory memory;
    bool operator==(const NoticeDecision&) const = default;
};

/// The notice, if any, for an event with `outcome` (as a watch's --json
/// names it: "arrived", "conflict", "failed", "push-refused"...) and
/// `message`, given what was told before and, for a failure, what the
/// record says (else the watch's own count); and the memory after it.
[[nodiscard]] NoticeDecision decide_notice(const NoticeMemory& memory, std::string_view outcome,
                                           std::string_view message,
                                           std::optional<RecordedFailures> recorded = std::nullopt);

/// How urgent a notice of `kind` is.
[[nodiscard]] NoticeUrgency notice_urgency(NoticeKind kind) noexcept;

/// The notice's title, for a worktree named `worktree_name` (its folder's
/// name): "kiv: a conflict waits for you in notes".
[[nodiscard]] std::string notice_title(NoticeKind kind, std::string_view worktree_name);

}  // namespace kiv
