// Rules the sync engine decides by, on text alone: which branch names may
// reach git's command line, which error texts mean that origin's
// repository does not exist, and which that another git held a ref's lock.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace kiv {

/// True when `name` is a valid branch name by git's ref-format rules, so it
/// can be neither an option nor a refspec.
[[nodiscard]] bool is_valid_branch_name(std::string_view name) noexcept;

/// True when git's error text says the remote repository does not exist.
[[nodiscard]] bool is_remote_404(std::string_view stderr_text) noexcept;

/// True when git's error text says it could not update a ref because
/// another git held it at that moment (a fetch of the person's taking the
/// same remote-tracking branch): its lock file stood, or the ref moved
/// between git reading and writing it. A retry costs seconds; it is no
/// failure of the sync.
[[nodiscard]] bool is_ref_lock_collision(std::string_view stderr_text) noexcept;

}  // namespace kiv
