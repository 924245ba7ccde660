/*
 * Turns a worktree's path into a canonical UTF-8 key and back; when the path cannot be made
 * canonical, the key is the path as given.
 */
#include <kiv/sync/worktree_key.hpp>

#include <kiv/text/text.hpp>

#include "text/path_text.hpp"

namespace kiv {

namespace fs = std::filesystem;

std::string worktree_key(const fs::path& top) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(top, ec), ec);
    return lossy_utf8(detail::path_text(ec ? top : canonical));
}

fs::path worktree_path(std::string_view key) { return detail::path_from_text(key); }

}  // namespace kiv
