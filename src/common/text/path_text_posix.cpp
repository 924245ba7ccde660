/*
 * Copies a path's native bytes to text and back unchanged, whatever their encoding.
 */
#include "text/path_text.hpp"

namespace kiv::detail {

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

}  // namespace kiv::detail
