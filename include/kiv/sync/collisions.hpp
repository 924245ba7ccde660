// The files where this machine's lines and another machine's collide, as
// the pulls that wrote their markers listed them: which still wait for the
// person, and which a save without markers has settled since. Kept in a
// file of kiv's in the git directory; the caller holds no lock (a pull
// that lists a file meanwhile is seen at the next look). Free functions;
// git runs through run_git.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <kiv/sync/pull_types.hpp>

namespace kiv {

/// The files listed whose markers still stand, oldest first.
[[nodiscard]] std::vector<MachineConflict> waiting_collisions(const std::filesystem::path& top);

/// The files listed that hold no markers any more and whose version is
/// committed (or that are gone): settled, and struck from the list, so
/// each is told once.
[[nodiscard]] std::vector<MachineConflict> take_settled_collisions(const std::filesystem::path& top,
                                                                   std::chrono::nanoseconds limit);

}  // namespace kiv
