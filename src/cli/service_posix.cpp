// `kiv service` on Linux: one systemd user unit, kiv-watch.service, in the
// person's own unit folder, started now and at each login. systemctl is the
// one found in PATH's absolute folders, run through the library's runner
// with a time limit, never through a shell.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>

#include <kiv/git/run_git.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "cli/output.hpp"
#include "cli/service.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A daemon-reload of a busy manager takes seconds; never minutes.
constexpr auto systemctl_limit = 60s;

// systemd's folder of the person's own units: $XDG_CONFIG_HOME/systemd/user
// when that is absolute, as systemd reads it, else ~/.config/systemd/user.
std::optional<fs::path> unit_folder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "systemd" / "user";
    const char* home = std::getenv("HOME");
    // An unset, empty or relative HOME gives no folder: run_service then reports an error, and
    // service_state reads it as off.
    if (home == nullptr || !fs::path(home).is_absolute()) return std::nullopt;
    return fs::path(home) / ".config" / "systemd" / "user";
}

// The account database is asked first, by real user id, and USER only when it has no entry. The
// last resort is the bare word "USER", so that the messages built from this always have something
// to print.
std::string user_name() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "USER";
}

// A user manager runs for the person's login sessions, and its bus lives in
// XDG_RUNTIME_DIR: without it, `systemctl --user` has nothing to talk to.
bool user_manager_expected() {
    // Set but empty counts as not set. This looks at the variable only; whether a manager really
    // answers shows when systemctl runs.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && *runtime != '\0';
}

// Only prints: the callers choose the exit code. The unit's path is named because the file may
// already be in place while nothing has loaded it.
void print_no_manager(const fs::path& unit) {
    std::cerr << "kiv: no systemd user manager runs for this session (XDG_RUNTIME_DIR is not set).\n"
                 "  This happens under 'su' or 'sudo', in some containers, and where systemd is not\n"
                 "  the init system. Log in as " << user_name() << " directly (a console, a desktop or\n"
                 "  ssh) and run 'kiv service on' there; the unit is "
              << path_shown(unit) << ".\n";
}

void print_linger_hint() {
    const std::string user = user_name();
    // logind keeps its list of lingering users as files in this folder.
    if (fs::exists(fs::path("/var/lib/systemd/linger") / user)) return;
    std::cout << "It runs while you are logged in. To keep it running when you log out, and to\n"
                 "start it at boot: loginctl enable-linger\n"
                 "If that says \"Access denied\" (no polkit on this system), ask an administrator\n"
                 "to run: sudo loginctl enable-linger "
              << kiv::shown_name(user) << "\n";
}

[[nodiscard]] std::expected<std::string, GitRunError> systemctl(std::vector<std::string> args) {
    // {"daemon-reload"} becomes systemctl --user daemon-reload, each word its own argument. `args`
    // is a copy, so the caller's list is not touched.
    args.insert(args.begin(), {"systemctl", "--user"});
    return run_command(args, systemctl_limit);
}

// The most telling reason wins: no systemctl to start, then what systemctl itself wrote to
// standard error, trimmed. When that is blank, or the run failed in another way, the runner's
// general diagnostic is used.
std::string why(const GitRunError& error) {
    if (std::holds_alternative<GitRunError::SpawnFailed>(error.kind))
        return "systemctl is not on PATH: this system does not seem to run systemd";
    if (const auto* n = std::get_if<GitRunError::Nonzero>(&error.kind)) {
        const std::string text(kiv::trim_unicode_whitespace(n->stderr_text));
        if (!text.empty()) return kiv::shown_text(text);
    }
    return diagnostic(error);
}

// Returns exit_failed so that callers can report and leave in one statement. The advice about
// logging in is kept for a systemctl that ran and answered with an error, since a new login does
// not help when it could not be started.
int fail_systemctl(const std::string& what, const GitRunError& error, const fs::path& unit) {
    std::cerr << "kiv: error: systemctl --user " << what << " failed: " << why(error) << '\n';
    if (std::holds_alternative<GitRunError::Nonzero>(error.kind))
        std::cerr << "  If no user manager runs (\"Failed to connect to bus\"), log in as " << user_name()
                  << " directly (a console, a desktop or ssh, not su or sudo) and try again. The unit is "
                  << path_shown(unit) << ".\n";
    return exit_failed;
}

// Written beside, then renamed over: a manager reading the unit meanwhile
// sees the old text or the new, never half of one.
std::optional<std::string> write_unit(const fs::path& unit, const std::string& text) {
    std::error_code ec;
    // A folder that already exists is no error here, so turning the service on again passes.
    fs::create_directories(unit.parent_path(), ec);
    if (ec) return "cannot make " + path_shown(unit.parent_path()) + ": " + ec.message();
    // In the unit's own folder, so the rename stays within one file system and replaces the file
    // in one step. The name ends in .kiv-new, not .service, so systemd does not take the
    // half-written file for a unit.
    const fs::path temporary = unit.string() + ".kiv-new";
    // Made anew: whatever stands under that name (a link among them) is
    // removed, never written through.
    fs::remove(temporary, ec);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test: the text may sit in the stream's buffer until now, and a full
        // disk would show only when it is flushed.
        out.close();
        if (!out) return "cannot write " + path_shown(temporary);
    }
    ::chmod(temporary.c_str(), 0644);
    fs::rename(temporary, unit, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return "cannot write " + path_shown(unit) + ": " + ec.message();
    }
    return std::nullopt;
}

// A file that cannot be opened reads as empty text, which service_status then finds different from
// what kiv would write.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int service_on(const fs::path& unit) {
    std::error_code ec;
    // The kernel's link gives the running program's absolute path however it was called, by bare
    // name through PATH or by a relative path. The unit needs it absolute.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::cerr << "kiv: error: cannot tell where kiv itself is (/proc/self/exe): " << ec.message() << '\n';
        return exit_failed;
    }
    if (const auto problem = write_unit(unit, systemd_unit_text(self))) {
        std::cerr << "kiv: error: " << *problem << '\n';
        return exit_failed;
    }
    std::cout << "Wrote " << path_shown(unit) << ".\n";
    // The unit is already written at this point and stays, but nothing has enabled or started it,
    // so the command ends as failed.
    if (!user_manager_expected()) {
        print_no_manager(unit);
        return exit_failed;
    }
    // Must come before enable and restart: the manager works from the units it has loaded and
    // would otherwise use the old text. Each step runs only when the one before succeeded.
    if (auto r = systemctl({"daemon-reload"}); !r) return fail_systemctl("daemon-reload", r.error(), unit);
    // restart too: a watch already running would keep the old unit's command.
    if (auto r = systemctl({"enable", std::string(systemd_unit_name)}); !r)
        return fail_systemctl("enable", r.error(), unit);
    // enable only arranges the start at later logins; restart is what runs the watch now, and it
    // also starts a unit that was stopped.
    if (auto r = systemctl({"restart", std::string(systemd_unit_name)}); !r)
        return fail_systemctl("restart", r.error(), unit);
    std::cout << "kiv service is on: 'kiv watch --all' runs now and whenever you log in.\n"
                 "Its output: journalctl --user -u kiv-watch.service\n";
    print_linger_hint();
    return exit_ok;
}

int service_off(const fs::path& unit) {
    std::error_code ec;
    // symlink_status looks at the name itself, so a link whose target is gone still counts as a
    // unit to remove.
    if (!fs::exists(fs::symlink_status(unit, ec))) {
        std::cout << "kiv service is off already (no " << path_shown(unit) << ").\n";
        return exit_ok;
    }
    if (!user_manager_expected()) {
        // Without a manager, nothing runs it: removing the file is all.
        fs::remove(unit, ec);
        if (ec) {
            std::cerr << "kiv: error: cannot remove " << path_shown(unit) << ": " << ec.message() << '\n';
            return exit_failed;
        }
        std::cout << "kiv service is off: removed " << path_shown(unit) << ".\n";
        return exit_ok;
    }
    // Goes before the file is removed, because disable needs the unit to find which links to take
    // away, and --now stops the running watch. If it fails, the file stays and the command can be
    // run again.
    if (auto r = systemctl({"disable", "--now", std::string(systemd_unit_name)}); !r)
        return fail_systemctl("disable --now", r.error(), unit);
    fs::remove(unit, ec);
    if (ec) {
        std::cerr << "kiv: error: cannot remove " << path_shown(unit) << ": " << ec.message() << '\n';
        return exit_failed;
    }
    // With the file gone, the reload makes the manager drop the definition it still holds.
    if (auto r = systemctl({"daemon-reload"}); !r) return fail_systemctl("daemon-reload", r.error(), unit);
    std::cout << "kiv service is off: the watch is stopped and " << path_shown(unit) << " removed.\n";
    return exit_ok;
}

int service_status(const fs::path& unit) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(unit, ec))) {
        std::cout << "kiv service: off\nTurn it on with: kiv service on\n";
        return exit_ok;
    }
    std::cout << "unit: " << path_shown(unit) << '\n';
    // Has its own error code: when kiv's path cannot be read, the comparison below is skipped and
    // the rest of the status still appears.
    std::error_code self_ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
    // Compares the whole text. The unit holds kiv's path, so the note appears after a hand edit
    // and also when this kiv runs from another place than the one that wrote the unit.
    if (!self_ec && read_text(unit) != systemd_unit_text(self))
        std::cout << "  (not what this kiv writes; 'kiv service on' writes it anew)\n";
    if (!user_manager_expected()) {
        print_no_manager(unit);
        return exit_failed;
    }
    auto shown = systemctl({"show", std::string(systemd_unit_name),
                            "--property=UnitFileState,ActiveState,SubState,ActiveEnterTimestamp,Result"});
    if (!shown) return fail_systemctl("show", shown.error(), unit);
    // Not const, since operator[] adds an empty string for a property that systemctl did not list;
    // the tests below treat empty as unknown.
    auto p = systemd_properties(*shown);
    const std::string enabled = p["UnitFileState"];
    const std::string active = p["ActiveState"];
    if (enabled == "enabled")
        std::cout << "kiv service: on\n";
    else if (enabled.empty())
        std::cout << "kiv service: the user manager does not know the unit; 'kiv service on' enables it\n";
    else
        std::cout << "kiv service: not enabled (" << kiv::shown_text(enabled) << "); 'kiv service on' enables it\n";
    // Every state but "active" is told as not running, with its details. ActiveState=activating,
    // SubState=auto-restart, Result=exit-code prints "not running (activating, auto-restart,
    // exit-code)"; a Result of "success" is left out.
    if (active == "active")
        std::cout << "running since " << kiv::shown_text(p["ActiveEnterTimestamp"]) << '\n';
    else
        std::cout << "not running (" << kiv::shown_text(active) << ", " << kiv::shown_text(p["SubState"])
                  << (p["Result"].empty() || p["Result"] == "success" ? "" : ", " + kiv::shown_text(p["Result"]))
                  << ")\n";
    std::cout << "log: journalctl --user -u kiv-watch.service\n";
    return exit_ok;
}

}  // namespace

ServiceState service_state() {
    const auto folder = unit_folder();
    std::error_code ec;
    if (!folder || !fs::exists(fs::symlink_status(*folder / std::string(systemd_unit_name), ec))) return {};
    ServiceState state;
    // The file's presence is the first answer, and it stands when no manager can be asked or the
    // query fails. `running` then stays empty, meaning unknown rather than stopped.
    state.on = true;
    if (!user_manager_expected()) return state;
    // kiv status must answer at once even when the manager is slow.
    const std::vector<std::string> args = {"systemctl", "--user", "show", std::string(systemd_unit_name),
                                           "--property=UnitFileState,ActiveState,ActiveEnterTimestamp"};
    const auto shown = run_command(args, std::chrono::seconds(10));
    if (!shown) return state;
    auto p = systemd_properties(*shown);
    // The manager's answer replaces the guess from the file: a unit that is present but disabled
    // is off, though it may still be running.
    state.on = p["UnitFileState"] == "enabled";
    state.running = p["ActiveState"] == "active";
    if (*state.running) state.since = kiv::shown_text(p["ActiveEnterTimestamp"]);
    return state;
}

int run_service(const ServiceArgs& args) {
    const auto folder = unit_folder();
    if (!folder) {
        std::cerr << "kiv: error: HOME is not an absolute path, so kiv cannot tell where systemd's user units live\n";
        return exit_usage;
    }
    const fs::path unit = *folder / std::string(systemd_unit_name);
    if (args.action == "on") return service_on(unit);
    if (args.action == "off") return service_off(unit);
    // Any action other than "on" or "off" ends here, the default "status" among them, and changes
    // nothing.
    return service_status(unit);
}

}  // namespace kiv::cli
