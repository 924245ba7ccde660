// Word that the machine woke from sleep or that its network changed, so a
// watch that would wait out its interval or a back-off looks at once: a
// laptop opened after a night knows origin's commits as soon as it is
// online. On Linux, a netlink route socket tells of addresses that appear,
// and CLOCK_BOOTTIME drawing ahead of CLOCK_MONOTONIC between two readings
// tells of a suspend; on Windows, NotifyAddrChange and the tick count
// drawing ahead of the unbiased interrupt time. A thread of its own waits
// for either and calls the caller back; the clocks are read at least every
// awake_clock_check, so a wake is told within that.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kiv {

enum class AwakeNews {
    Woke,
    NetworkChanged,
};

/// How often the clocks are compared at the longest.
inline constexpr std::chrono::seconds awake_clock_check{10};

class AwakeWatch {
public:
    /// Starts listening; `told` is called on the watch's thread, and must
    /// be quick and thread-safe. Nothing when the platform can tell neither
    /// (the watch then keeps to its schedule).
    [[nodiscard]] static std::unique_ptr<AwakeWatch> start(std::function<void(AwakeNews)> told);
    virtual ~AwakeWatch() = default;

    /// True when the network's word is heard (the route socket opened).
    [[nodiscard]] virtual bool hears_network() const = 0;

protected:
    AwakeWatch() = default;
};

/// CLOCK_BOOTTIME less CLOCK_MONOTONIC now (on Windows, the tick count less
/// the unbiased interrupt time): it grows by the time the machine slept.
[[nodiscard]] std::chrono::nanoseconds time_asleep_so_far() noexcept;

/// Whether the machine slept between two readings of CLOCK_BOOTTIME less
/// CLOCK_MONOTONIC (the first clock counts a suspend, the second does not;
/// on Windows, the tick count less the unbiased interrupt time): their
/// difference grew by more than a moment.
[[nodiscard]] bool slept_between(std::chrono::nanoseconds boot_less_monotonic_before,
                                 std::chrono::nanoseconds boot_less_monotonic_after) noexcept;

}  // namespace kiv
