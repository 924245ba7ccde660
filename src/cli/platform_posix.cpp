// The command's platform layer on Linux: the arguments and the terminal take
// bytes as they are, so there is nothing to convert.
#include <time.h>

#include "cli/platform.hpp"

namespace kiv::cli {

std::vector<std::string> command_line(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_console() {}

std::tm local_tm(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string_view help_footer() {
    return "Settings: settings.json in $KIV_HOME, else $XDG_CONFIG_HOME/kiv or ~/.config/kiv.\n"
           "See also: man kiv";
}

}  // namespace kiv::cli
