// kiv: keeps a git worktree in step with its origin from a shell.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <kiv/fatal_error.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/text/text.hpp>

#include "cli/commands.hpp"
#include "cli/environment.hpp"
#include "cli/platform.hpp"

namespace {

using namespace kiv::cli;

constexpr const char* exit_statuses =
    "Exit status: 0 done, 1 failed (or you answered no), 2 bad use, bad input or\n"
    "refused (nothing changed), 3 waiting for you (a stopped rebase, your own merge\n"
    "or rebase under way).\n";

// Text from the command line, UTF-8 on every platform, as a path: a path
// made from a narrow string reads it in the C runtime's code page on Windows.
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Edits between two words: how a typo is told from another word.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "; did you mean 'pull'?" when one of `words` is near enough, else nothing.
std::string suggestion(std::string_view typed, const std::vector<std::string>& words) {
    const std::string* best = nullptr;
    std::size_t best_distance = 3;
    for (const auto& w : words)
        if (const std::size_t d = distance(typed, w); d < best_distance) {
            best_distance = d;
            best = &w;
        }
    return best ? "; did you mean '" + *best + "'?" : "";
}

std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* o : command.get_options())
        for (const auto& n : o->get_lnames()) names.push_back("--" + n);
    return names;
}

int usage_error(const std::string& message, const std::string& help_of) {
    std::cerr << "kiv: error: " << message << "\nTry 'kiv " << help_of << "--help' for more information.\n";
    return exit_usage;
}

// CLI11's words for a parse error, made to read as the command's other errors.
int parse_error(const CLI::ParseError& e, const CLI::App& app) {
    const CLI::App* command = nullptr;
    for (const CLI::App* c : app.get_subcommands()) command = c;
    const std::string help_of = command ? command->get_name() + " " : "";
    if (command && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        for (const auto& extra : command->remaining())
            if (extra.starts_with("-"))
                return usage_error("unknown option " + kiv::shown_name(extra) +
                                       suggestion(extra, option_names(*command)),
                                   help_of);
        return usage_error("too many arguments: " + kiv::shown_name(command->remaining().front()), help_of);
    }
    std::string message = e.what();
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return usage_error(message, help_of);
}

void add_pull_options(CLI::App& command, PullArgs& args) {
    command.add_option("--branch", args.branch, "branch to fetch from origin (default: the checked-out one)")
        ->type_name("NAME");
    command.add_flag("--json", args.json, "say what happened as JSON, one object an event");
    command
        .add_option_function<std::string>(
            "dir", [&args](const std::string& dir) { args.dir = utf8_path(dir); },
            "any folder of the worktree (default: the current one)")
        ->type_name("DIR");
}

std::optional<std::chrono::seconds> duration_or_error(const std::string& option, const std::string& text) {
    const auto d = parse_interval(text);
    if (d) return d;
    // What was meant is mostly plain: a zero, or a number without its unit.
    std::string why = " is not a duration such as 30s, 5m, 1h or 1d (at most 30 days)";
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const std::string number = digits ? text : text.substr(0, text.size() - 1);
    if (!number.empty() && number.find_first_not_of('0') == std::string::npos &&
        number.find_first_not_of("0123456789") == std::string::npos)
        why = " must be above zero";
    else if (digits)
        why = " needs a unit: " + text + "s or " + text + "m, say";
    usage_error(option + ": " + kiv::shown_name(text) + why, "watch ");
    return d;
}

// The command line as CLI11 reads it, and where each of its parts lands.
// Made in place and never moved: the options point into it.
struct CommandLine {
    CLI::App app{"Keeps a git worktree in step with its origin, leaving your work where it is.", "kiv"};
    PullArgs pull;
    StatusArgs status;
    WatchArgs watch;
    RestoreArgs restore;
    ShareArgs share;
    UndoArgs undo;
    std::string interval = "5m";
    std::string settle = "10s";
    std::optional<std::string> help_topic;
    CLI::App* pull_cmd = nullptr;
    CLI::App* status_cmd = nullptr;
    CLI::App* watch_cmd = nullptr;
    CLI::App* restore_cmd = nullptr;
    CLI::App* share_cmd = nullptr;
    CLI::App* undo_cmd = nullptr;
    CLI::App* help_cmd = nullptr;

    CommandLine() {
        // Options start with "-" on every platform: on Windows CLI11 would
        // also take "/name" for one, and a folder such as /tmp/x for an option.
        app.allow_windows_style_options(false);
        app.set_version_flag("--version", "kiv " KIV_VERSION);
        app.footer(exit_statuses + std::string(help_footer()));
        add_pull_and_status();
        add_watch();
        add_restore();
        add_share();
        undo_cmd = app.add_subcommand("undo", "take back kiv's last pull, commit or push in the worktree");
        undo_cmd
            ->add_option_function<std::string>(
                "dir", [this](const std::string& dir) { undo.dir = utf8_path(dir); },
                "any folder of the worktree (default: the current one)")
            ->type_name("DIR");
        help_cmd = app.add_subcommand("help", "show this help, or a command's");
        help_cmd->add_option("command", help_topic, "pull, status, watch, restore, share or undo")
            ->type_name("COMMAND");
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    [[nodiscard]] std::vector<std::string> command_names() const {
        std::vector<std::string> names;
        for (const CLI::App* c : app.get_subcommands({})) names.push_back(c->get_name());
        return names;
    }

private:
    void add_pull_and_status() {
        pull_cmd = app.add_subcommand("pull", "pull the worktree once and say what arrived");
        add_pull_options(*pull_cmd, pull);
        pull_cmd->add_flag("--force", pull.force, "fetch and rebase even when origin has nothing new");
        pull_cmd->add_flag("--quiet", pull.quiet, "print only failures and waits");

        status_cmd = app.add_subcommand("status", "how each worktree's sync stands");
        status_cmd->add_flag("--json", status.json, "print the stored records as JSON");
        status_cmd->add_flag("--verbose", status.verbose, "show git's own words for the last failure");
        status_cmd
            ->add_option_function<std::string>(
                "dir", [this](const std::string& dir) { status.dir = utf8_path(dir); },
                "show this worktree in detail")
            ->type_name("DIR");
    }

    void add_restore() {
        restore_cmd = app.add_subcommand("restore", "bring back work kiv set aside, or list it");
        restore_cmd
            ->add_option("entry", restore.entry,
                         "the entry to bring back, as 'kiv restore' lists it (default: list them)")
            ->type_name("stash@{N}");
        restore_cmd
            ->add_option_function<std::string>(
                "--dir", [this](const std::string& dir) { restore.dir = utf8_path(dir); },
                "any folder of the worktree (default: the current one)")
            ->type_name("DIR");
    }

    void add_share() {
        share_cmd = app.add_subcommand("share", "commit and push your settled work on a branch, or not");
        share_cmd->require_subcommand(0, 1);
        const auto add_dir = [this](CLI::App& c) {
            c.add_option_function<std::string>(
                 "dir", [this](const std::string& dir) { share.dir = utf8_path(dir); },
                 "any folder of the worktree (default: the current one)")
                ->type_name("DIR");
        };
        // "kiv share DIR" is "kiv share status DIR".
        add_dir(*share_cmd);
        const auto add = [this, add_dir](const std::string& name, const std::string& what) {
            CLI::App* c = share_cmd->add_subcommand(name, what);
            add_dir(*c);
            return c;
        };
        CLI::App* on = add("on", "show what would be published, ask, then share the branch checked out");
        on->add_flag("--new-files", share.new_files, "files git does not track yet go in too");
        on->add_flag("--yes", share.yes, "turn it on without asking");
        add("off", "stop committing and pushing the branch checked out");
        add("status", "show whether the branch is shared, and what would go now (the default)");
    }

    void add_watch() {
        watch_cmd = app.add_subcommand("watch", "pull at once, then every interval, until stopped");
        add_pull_options(*watch_cmd, watch.pull);
        watch_cmd->add_option("--interval", interval, "time between looks: 30s, 5m, 1h, 1d (default 5m)")
            ->type_name("DURATION");
        watch_cmd
            ->add_option("--settle", settle,
                         "pull only once no changed file was saved for this long (default 10s)")
            ->type_name("DURATION");
        watch_cmd->add_flag("--quiet", watch.quiet, "print only failures and waits");
        watch_cmd
            ->add_option("--exec", watch.exec,
                         "run CMD after each event (KIV_EVENT, KIV_WORKTREE, KIV_BRANCH, KIV_MESSAGE)")
            ->type_name("CMD");
    }
};

// Runs the command that was parsed.
int run(CommandLine& line) {
    try {
        if (*line.help_cmd) {
            // CLI11 reads "help watch" as two commands, "watch" falling
            // through to the parent that knows it: the topic is whichever
            // other command was given.
            const CLI::App* topic = nullptr;
            for (const CLI::App* c : line.app.get_subcommands())
                if (c != line.help_cmd) topic = c;
            if (!topic && line.help_topic) topic = line.app.get_subcommand_ptr(*line.help_topic).get();
            if (!topic && line.help_topic) return usage_error(kiv::shown_name(*line.help_topic) + " is not a kiv command", "");
            // The formatter itself: App::help would hand over to the command
            // given, "help".
            if (!topic)
                std::cout << line.app.get_formatter()->make_help(&line.app, "kiv", CLI::AppFormatMode::Normal);
            else
                std::cout << topic->help("kiv");
            return exit_ok;
        }
        if (const auto problem = settle_environment()) return usage_error(*problem, "");
        if (*line.pull_cmd) return run_pull(line.pull);
        if (*line.status_cmd) return run_status(line.status);
        if (*line.restore_cmd) return run_restore(line.restore);
        if (*line.undo_cmd) return run_undo(line.undo);
        if (*line.share_cmd) {
            for (const CLI::App* c : line.share_cmd->get_subcommands()) line.share.action = c->get_name();
            return run_share(line.share);
        }
        const auto every = duration_or_error("--interval", line.interval);
        const auto quiet_for = duration_or_error("--settle", line.settle);
        if (!every || !quiet_for) return exit_usage;
        line.watch.interval = *every;
        line.watch.settle = *quiet_for;
        return run_watch(line.watch);
    } catch (const CLI::OptionNotFound&) {
        return usage_error(kiv::shown_name(line.help_topic.value_or("")) + " is not a kiv command", "");
    } catch (const kiv::FatalError& e) {
        std::cerr << "kiv: error: " << e.what() << '\n';
        return exit_failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepare_console();
    const std::vector<std::string> args = command_line(argc, argv);
    std::vector<const char*> arg_pointers;
    for (const std::string& a : args) arg_pointers.push_back(a.c_str());

    CommandLine line;
    if (args.size() <= 1) {
        std::cerr << line.app.help();
        return exit_usage;
    }
    const std::string& first = args[1];
    const auto commands = line.command_names();
    if (!first.starts_with("-") && std::find(commands.begin(), commands.end(), first) == commands.end())
        return usage_error(kiv::shown_name(kiv::lossy_utf8(first)) + " is not a kiv command" +
                               suggestion(first, commands),
                           "");
    try {
        line.app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return line.app.exit(e);  // --help, --version
        return parse_error(e, line.app);
    }
    return run(line);
}
