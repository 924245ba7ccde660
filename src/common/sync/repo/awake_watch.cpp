#include <kiv/sync/awake_watch.hpp>

namespace kiv {

bool slept_between(std::chrono::nanoseconds before, std::chrono::nanoseconds after) noexcept {
    // The two clocks are read one after the other: a reading may be a
    // little off, a sleep is seconds at least.
    return after - before > std::chrono::seconds(2);
}

}  // namespace kiv
