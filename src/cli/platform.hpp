// What the command needs of the operating system beyond the library: its
// arguments as UTF-8, a console that shows UTF-8, the local time, the
// person's own --exec command run by the system's shell, and the help's
// platform lines. One source per platform (platform_posix.cpp,
// platform_win32.cpp), chosen by CMake. Called on the main thread;
// prepare_console before anything is printed.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>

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

/// Runs a person's `command` with the system's shell (POSIX /bin/sh -c,
/// Windows cmd.exe /d /s /c) as run_command runs a program: in its own
/// session or job, with `env` on top of kiv's environment, ended with
/// everything it started at `limit` or when kiv ends. Its standard output
/// is not kept; a failure carries its standard error.
[[nodiscard]] std::expected<void, GitRunError> run_shell_command(
    const std::string& command, std::chrono::nanoseconds limit, const GitEnvironment& env);

/// The lines at the end of --help: where the settings live, where to read more.
[[nodiscard]] std::string_view help_footer();

}  // namespace kiv::cli
