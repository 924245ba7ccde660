// The texts of the service: the systemd user unit, the Windows Run value's
// command line, and the reading of `systemctl show`. Pure functions, built
// on both platforms so that the tests of either can check them.
#include <cstdio>

#include "cli/service.hpp"

namespace kiv::cli {

const std::vector<std::string>& service_watch_arguments() {
    // Every worktree the person added, in one process.
    static const std::vector<std::string> arguments = {"watch", "--all"};
    return arguments;
}

std::string service_status_line(const ServiceState& state, const std::optional<std::string>& last_look) {
    if (!state.on) return "service: off ('kiv service on' keeps your worktrees in step from each login)";
    std::string line = "service: on";
    if (!state.running)
        line += ", whether it runs cannot be told here";
    else if (!*state.running)
        line += ", not running ('kiv service' says more)";
    else
        line += state.since.empty() ? ", running" : ", running since " + state.since;
    if (last_look) line += "; last look " + *last_look;
    return line;
}

std::string systemd_quoted(std::string_view arg, bool program) {
    std::string out = "\"";
    for (const char c : arg) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            // A specifier otherwise: %h would become the home folder.
            out += "%%";
        } else if (c == '$' && !program) {
            // An environment variable otherwise; systemd expands none in
            // the program's own path.
            out += "$$";
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string systemd_unit_text(const std::filesystem::path& kiv) {
    std::string exec = systemd_quoted(kiv.string(), true);
    for (const auto& a : service_watch_arguments()) exec += " " + systemd_quoted(a);
    return "# Written by 'kiv service on'; 'kiv service off' removes it. Edits are\n"
           "# lost at the next 'kiv service on': put them in a drop-in instead\n"
           "# (systemctl --user edit kiv-watch.service).\n"
           "[Unit]\n"
           "Description=kiv watch: keep every worktree added with 'kiv add' in step with its origin\n"
           "Documentation=man:kiv(1)\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "ExecStart=" + exec + "\n"
           "# SIGHUP makes the watch look at once: \"systemctl --user reload\" does that.\n"
           "ExecReload=/bin/kill -HUP $MAINPID\n"
           "# kiv finishes the pull under way on SIGTERM, then exits 0; its gits get\n"
           "# SIGKILL only if they are still there at the timeout.\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=2min\n"
           "Restart=on-failure\n"
           "RestartSec=30s\n"
           "# Exit status 2 is bad use or bad input: starting again cannot mend it.\n"
           "RestartPreventExitStatus=2\n"
           "# A background sync gives way to the person's own work.\n"
           "Nice=10\n"
           "IOSchedulingClass=best-effort\n"
           "IOSchedulingPriority=7\n"
           "NoNewPrivileges=yes\n"
           "LockPersonality=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "SystemCallArchitectures=native\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::map<std::string, std::string> systemd_properties(std::string_view shown) {
    std::map<std::string, std::string> properties;
    while (!shown.empty()) {
        const auto end = shown.find('\n');
        std::string_view line = shown.substr(0, end);
        shown = end == std::string_view::npos ? std::string_view{} : shown.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        properties.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return properties;
}

std::string windows_quoted(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal except before a quote, which they escape.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string windows_run_line(std::string_view launcher, std::string_view log) {
    // The program's own path is read without backslash escapes, and a
    // Windows path cannot hold a quote: plain quotes around it.
    std::string line = "\"" + std::string(launcher) + "\" --log " + windows_quoted(log);
    for (const auto& a : service_watch_arguments()) line += " " + windows_quoted(a);
    return line;
}

}  // namespace kiv::cli
