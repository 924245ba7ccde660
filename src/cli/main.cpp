// kiv: keeps a git worktree in step with its origin from a shell.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include <kiv/fatal_error.hpp>
#include <kiv/text/text.hpp>

namespace {

using namespace kiv::cli;

void add_pull_options(CLI::App& command, PullArgs& args) {
    command.add_option("--branch", args.branch, "branch to fetch from origin (default: the checked-out one)")
        ->type_name("NAME");
    command.add_option("dir", args.dir, "any folder of the worktree (default: the current one)")
        ->type_name("DIR");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Keeps a git worktree in step with its origin: sets uncommitted work aside in\n"
                 "the stash, fetches the branch and rebases onto it.",
                 "kiv"};
    app.set_version_flag("--version", "kiv " KIV_VERSION);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 the pull failed, 2 bad use or bad input (nothing\n"
               "changed), 3 waiting for you (a stopped rebase, your own merge or rebase).\n"
               "Settings: settings.json in $KIV_HOME, else the default home folder.");

    PullArgs pull;
    CLI::App* pull_cmd = app.add_subcommand("pull", "pull the worktree once and say what arrived");
    add_pull_options(*pull_cmd, pull);
    pull_cmd->add_flag("--force", pull.force, "fetch and rebase even when origin has nothing new");

    StatusArgs status;
    CLI::App* status_cmd = app.add_subcommand("status", "show the stored sync state");
    status_cmd->add_flag("--json", status.json, "print the stored record as JSON");
    status_cmd->add_flag("--verbose", status.verbose, "show the whole failure reason");
    status_cmd->add_option("dir", status.dir, "also say whether a rebase is stopped in this worktree")
        ->type_name("DIR");

    WatchArgs watch;
    std::string interval = "5m";
    CLI::App* watch_cmd = app.add_subcommand("watch", "pull at once, then every interval, until stopped");
    add_pull_options(*watch_cmd, watch.pull);
    watch_cmd->add_option("--interval", interval, "time between pulls: 30s, 5m, 1h (default 5m)")
        ->type_name("DURATION");
    std::string settle = "10s";
    watch_cmd->add_option("--settle", settle,
                          "pull only once no changed file was saved for this long (default 10s)")
        ->type_name("DURATION");
    watch_cmd->add_flag("--quiet", watch.quiet, "print only failures");

    // A word that names no command reads better as that than as CLI11's
    // "a subcommand is required".
    const auto names_command = [&](const char* word) {
        const auto commands = app.get_subcommands({});
        return std::any_of(commands.begin(), commands.end(),
                           [&](CLI::App* c) { return c->check_name(word); });
    };
    if (argc > 1 && argv[1][0] != '-' && !names_command(argv[1])) {
        std::cerr << "kiv: " << kiv::quote_text(kiv::lossy_utf8(std::string_view(argv[1])))
                  << " is not a kiv command\nTry 'kiv --help' for more information.\n";
        return exit_usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::cerr << "kiv: " << e.what() << "\nTry 'kiv --help' for more information.\n";
        return exit_usage;
    }

    try {
        if (*pull_cmd) return run_pull(pull);
        if (*status_cmd) return run_status(status);
        const auto every = parse_interval(interval);
        if (!every) {
            std::cerr << "kiv: --interval: " << kiv::quote_text(kiv::lossy_utf8(interval))
                      << " is not a duration such as 30s, 5m or 1h (at most 30 days)\n";
            return exit_usage;
        }
        watch.interval = *every;
        const auto quiet_for = parse_interval(settle);
        if (!quiet_for) {
            std::cerr << "kiv: --settle: " << kiv::quote_text(kiv::lossy_utf8(settle))
                      << " is not a duration such as 10s or 1m (at most 30 days)\n";
            return exit_usage;
        }
        watch.settle = *quiet_for;
        return run_watch(watch);
    } catch (const kiv::FatalError& e) {
        std::cerr << "kiv: " << e.what() << '\n';
        return exit_failed;
    }
}
