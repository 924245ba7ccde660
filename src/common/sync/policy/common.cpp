/*
 * Finds a commit id's line in a stash listing and turns its zero-based position into the
 * "stash@{N}" name.
 */
#include "sync/policy/common.hpp"

#include <kiv/text/text.hpp>

namespace kiv::detail {

std::optional<std::string> stash_name_in(std::string_view listed, std::string_view id) {
    const auto ids = split_fields(listed, '\n');
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return "stash@{" + std::to_string(i) + "}";
    return std::nullopt;
}

}  // namespace kiv::detail
