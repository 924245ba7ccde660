// When a run of git is out of time: its limit after it started, or, for a
// limit on silence, its limit after git last wrote anything, never past its
// overall limit. The rule is pure (the clock comes in); RunDeadline holds a
// run's times for the watchdog thread, while the thread that serves the
// pipes moves "last heard" on. Internal.
#pragma once

#include <atomic>
#include <chrono>

namespace kiv::detail {

using RunClock = std::chrono::steady_clock;

/// `t` + `d`, or the clock's end when that cannot be represented: a limit
/// that large means no limit.
[[nodiscard]] inline RunClock::time_point later_by(RunClock::time_point t,
                                                   std::chrono::nanoseconds d) noexcept {
    if (d <= std::chrono::nanoseconds::zero()) return t;
    const auto room = RunClock::time_point::max() - t;
    if (d >= room) return RunClock::time_point::max();
    return t + std::chrono::duration_cast<RunClock::duration>(d);
}

struct RunLimits {
    std::chrono::nanoseconds limit{0};
    /// The limit counts from the last output rather than from the start.
    bool on_silence = false;
    /// With on_silence: the run ends this long after its start, however live.
    std::chrono::nanoseconds overall{0};
};

/// When the run is out of time, given when it started and when git last
/// wrote (the start, before it has).
[[nodiscard]] inline RunClock::time_point run_deadline(const RunLimits& limits,
                                                       RunClock::time_point started,
                                                       RunClock::time_point last_heard) noexcept {
    if (!limits.on_silence) return later_by(started, limits.limit);
    const auto cap = later_by(started, limits.overall);
    const auto quiet = later_by(last_heard < started ? started : last_heard, limits.limit);
    return quiet < cap ? quiet : cap;
}

/// Whether a run that is out of time ran into its overall limit, rather
/// than into its limit on silence.
[[nodiscard]] inline bool ran_into_overall(const RunLimits& limits, RunClock::time_point started,
                                           RunClock::time_point last_heard) noexcept {
    return limits.on_silence &&
           run_deadline(limits, started, last_heard) == later_by(started, limits.overall);
}

/// One run's times: the watchdog reads the deadline, the thread that serves
/// the pipes calls heard() for each piece of output.
class RunDeadline {
public:
    explicit RunDeadline(const RunLimits& limits) noexcept
        : limits_(limits), started_(RunClock::now()), last_(started_.time_since_epoch().count()) {}

    void heard() noexcept { last_.store(RunClock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    [[nodiscard]] RunClock::time_point deadline() const noexcept {
        return run_deadline(limits_, started_, last_heard());
    }
    [[nodiscard]] bool overall_ran_out() const noexcept {
        return ran_into_overall(limits_, started_, last_heard());
    }
    [[nodiscard]] const RunLimits& limits() const noexcept { return limits_; }

private:
    [[nodiscard]] RunClock::time_point last_heard() const noexcept {
        return RunClock::time_point(RunClock::duration(last_.load(std::memory_order_relaxed)));
    }

    RunLimits limits_;
    RunClock::time_point started_;
    std::atomic<RunClock::rep> last_;
};

}  // namespace kiv::detail
