#include "sync/repo/worktree_file.hpp"

#include "sync/repo/worktree_file_internal.hpp"

namespace kiv::detail {

std::optional<std::vector<std::string>> worktree_path_parts(std::string_view relative) {
    std::vector<std::string> parts;
    while (true) {
        const std::size_t slash = relative.find('/');
        const std::string_view part = relative.substr(0, slash);
        // git never names ".", ".." or an empty part; a name that does is
        // refused, not resolved.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) return parts;
        relative.remove_prefix(slash + 1);
    }
}

}  // namespace kiv::detail
