/*
 * Tells whether a file has gone unchanged for a quiet period, and remembers when each path's
 * current stamp was first met.
 */
#include <kiv/sync/settle.hpp>

#include <algorithm>

namespace kiv {

Settled settle_state(std::optional<SettleClock::time_point> saved, SettleClock::time_point seen,
                     SettleClock::time_point now, SettleClock::duration quiet) {
    if (!saved) return {};
    // A saved time ahead of now would delay settling too long, so the first sighting counts: now
    // 100, quiet 10, saved 500 and seen 95 give 105, not 510.
    const SettleClock::time_point from = *saved > now ? std::min(seen, now) : *saved;
    const SettleClock::time_point until = from + quiet;
    return {until <= now, until};
}

SettleClock::time_point SettleMemory::seen(const std::string& path, const FileStamp& stamp,
                                           SettleClock::time_point now) {
    auto [it, added] = files_.try_emplace(path, Entry{stamp, now, true});
    if (!added && it->second.stamp != stamp) it->second = Entry{stamp, now, true};
    it->second.named = true;
    return it->second.first_seen;
}

// Keeps only paths passed to seen() since the last call, then clears their marks; a second call
// straight after would empty the map.
void SettleMemory::forget_unseen() {
    for (auto it = files_.begin(); it != files_.end();) {
        if (!it->second.named) {
            it = files_.erase(it);
        } else {
            it->second.named = false;
            ++it;
        }
    }
}

}  // namespace kiv
