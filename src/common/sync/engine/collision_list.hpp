// The list behind collisions.hpp: one line a file, its fields apart by a
// tab. Written by the pull's merge-back, read by the watch and kiv status.
// Internal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull_types.hpp>

namespace kiv::detail {

inline constexpr std::string_view collision_list_name = "kiv-collisions";

/// A file listed: the collision, the stash entry (commit id) that keeps
/// this machine's version, and origin's commit it collided with.
struct ListedCollision {
    MachineConflict collision;
    std::string entry;
    std::string origin;
};

[[nodiscard]] std::vector<ListedCollision> parse_collision_list(std::string_view text);
[[nodiscard]] std::string collision_list_text(const std::vector<ListedCollision>& rows);
/// `rows` with `fresh` in place of any row for the same file.
[[nodiscard]] std::vector<ListedCollision> with_collisions(std::vector<ListedCollision> rows,
                                                           const std::vector<ListedCollision>& fresh);
/// Whether a line of `text` is a conflict marker git writes.
[[nodiscard]] bool holds_markers(std::string_view text);

}  // namespace kiv::detail
