// What the command needs of the operating system beyond the library: its
// arguments as UTF-8, a console that shows UTF-8, the local time and the
// help's platform lines. One source per platform (platform_posix.cpp,
// platform_win32.cpp), chosen by CMake. Called on the main thread;
// prepare_console before anything is printed.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

/// The command line, program name first, as UTF-8 text: POSIX argv as it
/// stands (bytes), Windows' UTF-16 command line converted, each unpaired
/// surrogate replaced by U+FFFD.
[[nodiscard]] std::vector<std::string> command_line(int argc, char** argv);

/// Makes a console show the UTF-8 text the command prints; output to a
/// file or a pipe stays UTF-8 bytes.
void prepare_console();

/// `t` in the local time zone.
[[nodiscard]] std::tm local_tm(std::time_t t);

/// True when standard error is the systemd journal's stream: JOURNAL_STREAM
/// names its device and inode. The variable alone says nothing, since a
/// program started from a service (a terminal opened by `script`, say)
/// inherits it with other streams.
[[nodiscard]] bool stderr_is_journal();

/// True when standard error is a terminal (a console on Windows): a
/// person is watching.
[[nodiscard]] bool stderr_is_terminal();

/// True when standard input is a terminal (a console on Windows): a
/// person can be asked.
[[nodiscard]] bool stdin_is_terminal();

/// This machine's name as its network knows it ("laptop"), for kiv's
/// commit messages, as the system gives it; empty when it cannot be read.
[[nodiscard]] std::string machine_name();

/// The lines at the end of --help: where the settings live, where to read more.
[[nodiscard]] std::string_view help_footer();

}  // namespace kiv::cli
