// What changed in a worktree's files, as the platform's notification API
// tells it (inotify on Linux, ReadDirectoryChangesW on Windows), so that a
// watch need not walk the tree at each look. The git directory is left out:
// only the person's files count. A thread of its own reads the events and
// calls the caller back after each batch; whatever the API could not tell
// (its queue overflowed, a folder it cannot watch) counts as a change, so
// the caller looks in full.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace kiv {

class ChangeWatch {
public:
    /// Starts watching `top` and every folder below it. `changed` is called
    /// on the watch's thread after each batch of events; it must be quick
    /// and thread-safe. Nothing when the platform cannot watch at all: the
    /// caller then looks in full each time.
    [[nodiscard]] static std::unique_ptr<ChangeWatch> start(const std::filesystem::path& top,
                                                             std::function<void()> changed);
    virtual ~ChangeWatch() = default;

    /// True when something changed since the last call (or since the start,
    /// for the first), or when a change may have gone untold; then clears it.
    [[nodiscard]] virtual bool take_changes() = 0;

    /// True while the platform's word is known to be whole: every folder
    /// is watched, and the worktree lies on a local file system, which
    /// tells of every change made to it (a network share tells only of the
    /// changes made from this machine). A queue that overflowed still
    /// counts as a change, once.
    [[nodiscard]] virtual bool whole() const = 0;

protected:
    ChangeWatch() = default;
};

}  // namespace kiv
