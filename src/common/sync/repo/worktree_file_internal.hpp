// What both platforms' worktree file code shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::detail {

/// The parts of a path as git names it; nothing when one is empty, "." or
/// "..", which git never names.
[[nodiscard]] std::optional<std::vector<std::string>> worktree_path_parts(std::string_view relative);

}  // namespace kiv::detail
