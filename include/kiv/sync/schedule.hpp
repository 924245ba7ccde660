// When a watching front end pulls next, as a pure function of the stored
// record, the time of its last attempt and the clock, and short texts for
// spans of time ("3 min"). Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <kiv/settings_store/settings_store.hpp>

namespace kiv {

/// Why the next pull waits until the time it does.
enum class WaitReason {
    /// The watch interval (or nothing: the first pull is due at once).
    Interval,
    /// The retry schedule after failures: the stored next_retry_after_ts.
    RetrySchedule,
    /// The "failing" state: one day between attempts.
    Failing,
};

struct NextPull {
    std::chrono::sys_seconds at;
    WaitReason reason = WaitReason::Interval;
    bool operator==(const NextPull&) const = default;
};

/// How long a watcher waits between attempts in the "failing" state.
inline constexpr std::chrono::hours failing_wait{24};

/// The earliest time of the next pull: `interval` after `last_attempt` (at
/// once when there was none), never before the record's next_retry_after_ts,
/// and in the "failing" state never sooner than failing_wait after the last
/// attempt or the last failure. A stored time further ahead than any the
/// retry schedule sets (one day from `now`) is taken as one day from now, so
/// a wrong clock or a hand-edited file cannot stop the watch for good.
[[nodiscard]] NextPull next_pull_time(const SyncSettings& record,
                                      std::optional<std::chrono::sys_seconds> last_attempt,
                                      std::chrono::sys_seconds now, std::chrono::seconds interval);

/// A span for a person, rounded down to its largest unit: "45 s", "3 min",
/// "2 h", "3 days". Negative spans are shown by their size.
[[nodiscard]] std::string span_text(std::chrono::seconds span);

}  // namespace kiv
