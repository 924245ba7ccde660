// Paths as text and back, as git writes and reads them: native bytes on
// POSIX, UTF-8 on Windows. Pure functions; thread-safe. Internal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::detail {

/// A path as text for git's command line: its bytes on POSIX; on Windows
/// UTF-8, each unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// A path written as text in a git file (".git", "commondir"): its bytes on
/// POSIX; on Windows UTF-8, each ill-formed part replaced by U+FFFD.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

}  // namespace kiv::detail
