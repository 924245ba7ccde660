// `kiv resolve FILE --mine|--theirs|--both`: the command's arguments and
// its run, over kiv::resolve_file.
#pragma once

#include <filesystem>
#include <optional>

#include <kiv/sync/resolve.hpp>

namespace kiv::cli {

struct ResolveArgs {
    std::filesystem::path file;
    std::optional<ResolveSide> side;
};

/// Settles the file with the side chosen and says what the watch does next.
[[nodiscard]] int run_resolve(const ResolveArgs& args);

}  // namespace kiv::cli
