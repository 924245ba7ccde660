/*
 * Settles where kiv's home is: a KIV_HOME that is not empty decides, then an absolute
 * XDG_CONFIG_HOME, then HOME. A relative KIV_HOME is written back to the process's environment as
 * absolute.
 */
#include <cstdlib>
#include <filesystem>

#include "cli/environment.hpp"

namespace kiv::cli {

std::optional<std::string> settle_environment() {
    namespace fs = std::filesystem;
    if (const char* home = std::getenv("KIV_HOME"); home != nullptr && *home != '\0') {
        if (fs::path(home).is_absolute()) return std::nullopt;
        std::error_code ec;
        const fs::path absolute = fs::absolute(home, ec);
        if (ec) return "KIV_HOME is relative, and the current folder cannot be read: " + ec.message();
        ::setenv("KIV_HOME", absolute.c_str(), 1);
        return std::nullopt;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over, as the XDG convention asks, so HOME must then be
    // set.
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return std::nullopt;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return "HOME is not set, so kiv cannot tell where its settings live: set HOME, or KIV_HOME"
               " to a folder for them";
    return std::nullopt;
}

}  // namespace kiv::cli
