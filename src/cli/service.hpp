// `kiv service on|off|status`: the background watch started at login, one
// for all the person's worktrees. On Linux a systemd user unit, on Windows a
// value under HKCU's Run key that starts kivw.exe, which runs the watch with
// no console window and its output in a log. What the unit and the value
// hold are pure functions here (service_text.cpp, shared by both platforms
// and by the tests); service_posix.cpp and service_win32.cpp carry them out.
// Called once, on the main thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

struct ServiceArgs {
    /// "on", "off" or "status".
    std::string action = "status";
};

[[nodiscard]] int run_service(const ServiceArgs& args);

/// What `kiv status` tells of the service, as far as it can be told.
struct ServiceState {
    bool on = false;
    /// Nothing when it cannot be told (no user manager to ask).
    std::optional<bool> running;
    /// When it started, in the system's words; empty when unknown.
    std::string since;
};

/// The service's state, read without changing anything: on Linux from the
/// unit file and, only when it exists, `systemctl --user show`; on Windows
/// from the Run value and the launcher's mutex.
[[nodiscard]] ServiceState service_state();

/// The line of `kiv status` about the service: on or off, running since
/// when, and `last_look` (when the newest pull of any worktree was tried,
/// as the caller shows it) when there is one.
[[nodiscard]] std::string service_status_line(const ServiceState& state, const std::optional<std::string>& last_look);

/// What the background watch runs, after the path of kiv itself: the one
/// place that says which watch the service starts.
[[nodiscard]] const std::vector<std::string>& service_watch_arguments();

/// The unit's file name, in systemd's user unit folder.
inline constexpr std::string_view systemd_unit_name = "kiv-watch.service";

/// `arg` as one word of an ExecStart= line: in double quotes, with the
/// characters systemd would read otherwise escaped ("\\", "\"", "%" as "%%",
/// "$" as "$$" except in the `program`'s own path, where systemd expands no
/// variable), and control characters as \xNN.
[[nodiscard]] std::string systemd_quoted(std::string_view arg, bool program = false);

/// The whole text of the user unit that runs `kiv` (an absolute path) with
/// service_watch_arguments().
[[nodiscard]] std::string systemd_unit_text(const std::filesystem::path& kiv);

/// `systemctl show`'s "Key=value" lines as a map; lines without "=" are skipped.
[[nodiscard]] std::map<std::string, std::string> systemd_properties(std::string_view shown);

/// `arg` quoted as CommandLineToArgvW and the C runtime read it back (UTF-8
/// in, UTF-8 out): as it stands when it needs no quotes, else in double
/// quotes with backslashes doubled before a quote and at the end.
[[nodiscard]] std::string windows_quoted(std::string_view arg);

/// The command line the Run value holds (UTF-8): the launcher in quotes,
/// then "--log", the log, and service_watch_arguments().
[[nodiscard]] std::string windows_run_line(std::string_view launcher, std::string_view log);

}  // namespace kiv::cli
