// After `kiv pull` on a shared branch: a commit of kiv's that waits to go
// is pushed, or what it waits on is said. Used on the main thread.
#pragma once

#include <kiv/sync/worktree.hpp>

#include "cli/output.hpp"

namespace kiv::cli {

/// Pushes what a pull left for a shared branch's push, when a commit of
/// kiv's is among it, or says why it cannot go; nothing on a branch not
/// shared, or when no commit of kiv's waits.
/// `json`: nothing is said (the pull's JSON says the outcome); `quiet`:
/// only what waits is said.
void push_after_pull(const PullTarget& target, bool json, bool quiet);

}  // namespace kiv::cli
