// The index and worktree brought from the old tip to the new one, path by
// path, so a file that nothing upstream changed is never opened; the branch
// moves only by compare-and-swap. A file the person changed that also
// arrived is set aside alone, once their save is done, and merged back
// (links never). Runs through the pull's Session, on its thread. Internal.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull_types.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/engine/session.hpp"

namespace kiv::detail {

inline constexpr std::string_view update_limit_name = "kiv-update-limit";

/// Paths of "git status --porcelain=v2 -z" entries (both of a rename).
[[nodiscard]] std::vector<std::string> status_paths(std::string_view text);

/// Moves the branch `head` names from `old` to `target` and brings the
/// index and worktree along. False when someone moved the branch meanwhile:
/// what they did stays, and the caller looks again.
/// The names of the two sides of a file whose lines collide, for the
/// markers and for what the pull says (path, machines and times filled).
using NameSides = std::function<MachineConflict(const std::string& path)>;

/// With `names`, the person's changes that also arrived are merged back
/// whatever the policy, and the markers name the machines.
[[nodiscard]] std::expected<bool, PullError> move_to(Session& s, const std::string& branch, const Head& head,
                                                     const std::string& old, const std::string& target,
                                                     PullReport& report, const NameSides* names = nullptr);

/// kiv's own commits of the person's saves, `base`..`old`, taken back into
/// the files: the branch moves to `base` with every file as it is (the
/// commits' content becomes uncommitted changes), then to `target` as
/// move_to brings it, the files that collide merged with origin's and
/// written with markers named by `names`. Nothing is touched before the
/// files that collide have settled. False when someone moved the branch
/// meanwhile.
[[nodiscard]] std::expected<bool, PullError> take_back(Session& s, const std::string& branch, const Head& head,
                                                       const std::string& old, const std::string& base,
                                                       const std::string& target, const NameSides& names,
                                                       PullReport& report);

/// The filters and hooks that run while git checks files out, in words
/// ("the filter 'lfs' or the post-checkout hook"); empty when none.
[[nodiscard]] std::string checkout_helpers(Session& s);

}  // namespace kiv::detail
