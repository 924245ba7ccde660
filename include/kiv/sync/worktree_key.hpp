// The key under which a worktree's own record is kept, and back: its top,
// absolute, as UTF-8 text. Free functions; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

/// The key of a worktree's own record (WorktreeRecords): its top, absolute,
/// as UTF-8 text.
[[nodiscard]] std::string worktree_key(const std::filesystem::path& top);

/// The worktree's top that a key (worktree_key) names.
[[nodiscard]] std::filesystem::path worktree_path(std::string_view key);

}  // namespace kiv
