// When edits count as settled: one rule for every place that waits for a
// save to finish (a pull of a file that also arrived, a watch, the commit of
// a shared branch). A pure function of the files' times, the clock and the
// quiet period, and a small memory of when kiv first saw each file as it is.
// Values; one memory belongs to one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kiv {

using SettleClock = std::chrono::system_clock;

/// Whether the newest save is done, and when it will be if not.
struct Settled {
    bool settled = true;
    /// When the quiet period ends; meaningful when not settled.
    SettleClock::time_point until{};
    bool operator==(const Settled&) const = default;
};

/// The newest save was at `saved` (nothing: no file to wait for); kiv first
/// saw the files as they are now at `seen`. Settled once `quiet` has passed
/// since the save. A time ahead of `now` cannot say when the file was saved
/// (a copy off a machine whose clock runs fast, an unzip, touch -d): it
/// counts as `seen`, so kiv neither waits for that time to come nor takes
/// the file for settled at once.
[[nodiscard]] Settled settle_state(std::optional<SettleClock::time_point> saved, SettleClock::time_point seen,
                                   SettleClock::time_point now, SettleClock::duration quiet);

/// A file as a look found it: its size and time, or gone.
struct FileStamp {
    bool exists = false;
    std::uint64_t size = 0;
    SettleClock::time_point written{};
    bool operator==(const FileStamp&) const = default;
};

/// When kiv first saw each file with the stamp it has now, across looks.
class SettleMemory {
public:
    /// When `path` was first seen with `stamp`: now, when it is new or
    /// changed since the last look.
    SettleClock::time_point seen(const std::string& path, const FileStamp& stamp, SettleClock::time_point now);
    /// Forgets every file not named since the last call of this, so the
    /// memory holds only what is still being waited for.
    void forget_unseen();

private:
    struct Entry {
        FileStamp stamp;
        SettleClock::time_point first_seen;
        bool named = false;
    };
    std::map<std::string, Entry, std::less<>> files_;
};

}  // namespace kiv
