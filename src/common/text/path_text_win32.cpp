#include "text/path_text.hpp"

#include "win32/win32.hpp"

namespace kiv::detail {

// The worktree as text for git's "-C": UTF-8, each unpaired surrogate of the
// wide path replaced by U+FFFD, since git takes its arguments as UTF-8 text.
std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

// git for Windows writes these files in UTF-8.
std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(to_wide(text));
}

}  // namespace kiv::detail
