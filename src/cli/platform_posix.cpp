// The command's platform layer on Linux: the arguments and the terminal take
// bytes as they are, so there is nothing to convert.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/platform.hpp"

namespace kiv::cli {

// The pair of pointers fills the vector from the range [argv, argv + argc), so the null pointer
// that ends argv is never read as an argument.
std::vector<std::string> command_line(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_console() {}

std::tm local_tm(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

bool stdin_is_terminal() { return ::isatty(0) == 1; }

std::string machine_name() {
    char name[256] = {};
    // One byte is held back and the array starts zeroed, so a name that fills all 255 offered
    // bytes still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    // Both numbers must parse: "8:1234" asks that descriptor 2 be device 8, inode 1234, while "8"
    // converts one number and counts as no journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st{};
    if (::fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string_view help_footer() {
    return "Settings: settings.json in $KIV_HOME, else $XDG_CONFIG_HOME/kiv or ~/.config/kiv.\n"
           "See also: man kiv";
}

}  // namespace kiv::cli
