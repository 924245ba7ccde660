// The files where this machine's lines and another machine's collide, as
// the pulls that wrote their markers listed them: which still wait for the
// person, and which a save without markers has settled since. Kept in a
// file of kiv's in the git directory; the caller holds no lock (a pull
// that lists a file meanwhile is seen at the next look). Free functions;
// git runs through run_git.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kiv/sync/pull_types.hpp>

namespace kiv {

/// The files listed whose markers still stand, oldest first.
[[nodiscard]] std::vector<MachineConflict> waiting_collisions(const std::filesystem::path& top);

/// A file listed whose markers still stand, and since when: the time of
/// the entry kiv kept this machine's version in as it wrote the markers;
/// nothing when git cannot tell it any more.
struct WaitingCollision {
    MachineConflict collision;
    std::optional<std::chrono::sys_seconds> since = std::nullopt;
};

/// waiting_collisions, each with its time: a git run a file.
[[nodiscard]] std::vector<WaitingCollision> waiting_collisions_since(const std::filesystem::path& top,
                                                                     std::chrono::nanoseconds limit);

/// A collision a save settled.
struct SettledCollision {
    MachineConflict collision;
    /// The file was saved as one side exactly (an editor that kept its old
    /// buffer may have saved over the markers): kiv cannot tell a choice
    /// from an accident, so the other side stays in this stash entry
    /// ("stash@{0}"), named for it.
    std::optional<std::string> other_side_in = std::nullopt;
    /// Which side that other one is: this machine's (the file was saved as
    /// the other machine's) or the other machine's.
    bool other_side_is_mine = false;
};

/// The files listed that hold no markers any more and whose version is
/// committed (or that are gone): settled, and struck from the list, so
/// each is told once.
[[nodiscard]] std::vector<SettledCollision> take_settled_collisions(const std::filesystem::path& top,
                                                                    std::chrono::nanoseconds limit);

}  // namespace kiv
