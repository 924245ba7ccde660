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
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "cli/commands.hpp"
#include "cli/resolve_command.hpp"
#include "cli/environment.hpp"
#include "cli/platform.hpp"
#include "cli/service.hpp"

namespace {

using namespace kiv::cli;

// Turns a command line into one call of a command and gives back its exit status. CommandLine
// declares CLI11's options, and each option writes straight into the argument struct of its
// command, so once parsing has succeeded the structs are ready to use. main turns away an unknown
// first word, parses, and hands the filled CommandLine to run, which settles the environment,
// checks what the parser cannot, and calls the matching run_ function. Bad use, whether found by
// main, the parser, run or run_help, goes through usage_error, so it reads alike and ends in the
// same exit status.
constexpr const char* exit_statuses =
    "Exit status: 0 done, 1 failed (or you answered no), 2 bad use, bad input or\n"
    "refused (nothing changed), 3 waiting for you (a stopped rebase, your own merge\n"
    "or rebase under way).\n";

// Text from the command line, UTF-8 on every platform, as a path: a path
// made from a narrow string reads it in the C runtime's code page on Windows.
std::filesystem::path utf8_path(const std::string& text) {
    // The bytes are copied unchanged into a char8_t string, the kind the path type reads as UTF-8
    // whatever the code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Edits between two words: how a typo is told from another word.
std::size_t distance(std::string_view a, std::string_view b) {
    // One row of the edit table is enough. Before round i, row[j] is the number of edits between
    // the first i-1 letters of a and the first j of b; the first row is therefore 0, 1, 2 and so
    // on, j insertions from nothing. For "pul" and "pull" the row goes from 0 1 2 3 4 through 1 0
    // 1 2 3 and 2 1 0 1 2 to 3 2 1 0 1, and the last cell, 1, is the answer.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] must be saved before it is overwritten: it is the diagonal neighbour
            // of the next column.
            const std::size_t up = row[j];
            // The cheapest of three ways: drop a letter of a, insert a letter of b, or go on from
            // the diagonal, which is free when the letters match and costs one when they do not.
            // Two swapped neighbours thus cost two edits.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "; did you mean 'pull'?" when one of `words` is near enough, else nothing.
std::string suggestion(std::string_view typed, const std::vector<std::string>& words) {
    const std::string* best = nullptr;
    // Starting at 3 with a strict comparison lets through at most two edits, and on a tie the
    // earlier word stays. "--quite" is two edits from "--quiet" and gets the hint; a word three
    // edits from its nearest gets none.
    std::size_t best_distance = 3;
    for (const auto& w : words)
        if (const std::size_t d = distance(typed, w); d < best_distance) {
            best_distance = d;
            // Points into the caller's list, which outlives this call; the word is copied into the
            // text returned.
            best = &w;
        }
    return best ? "; did you mean '" + *best + "'?" : "";
}

// The long names, with the dashes CLI11 strips put back, so that they compare with what was typed.
// A positional such as "dir" has no long name and adds nothing.
std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* o : command.get_options())
        for (const auto& n : o->get_lnames()) names.push_back("--" + n);
    return names;
}

// help_of is put right before "--help", so it must be empty or end in a space: "share on " gives
// "kiv share on --help", and "" gives "kiv --help". The status is returned so that a caller can
// print and leave in one statement.
int usage_error(const std::string& message, const std::string& help_of) {
    std::cerr << "kiv: error: " << message << "\nTry 'kiv " << help_of << "--help' for more information.\n";
    return exit_usage;
}

// The command and subcommand that were parsed, outermost first: "share",
// "on" for "kiv share on".
std::vector<const CLI::App*> parsed_chain(const CLI::App& app) {
    std::vector<const CLI::App*> chain;
    for (const CLI::App* at = &app;;) {
        // Called without a filter, get_subcommands gives those that were parsed, not all that
        // exist. The walk goes down one level a round and ends at a command with no parsed
        // subcommand; with no command at all the chain is empty.
        const auto parsed = at->get_subcommands();
        if (parsed.empty()) return chain;
        at = parsed.back();
        chain.push_back(at);
    }
}

// "share on " for the help line of "kiv share on".
std::string help_of(const std::vector<const CLI::App*>& chain) {
    std::string text;
    for (const CLI::App* c : chain) text += c->get_name() + " ";
    return text;
}

// CLI11's words for a parse error, made to read as the command's other errors.
// The words left over may belong to any command of the chain: in "kiv share
// on --yes DIR DIR" they are "on"'s, not "share"'s.
int parse_error(const CLI::ParseError& e, const CLI::App& app) {
    const auto chain = parsed_chain(app);
    const std::string help = help_of(chain);
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        std::vector<std::string> extras;
        // Innermost command first, since the words typed last mostly belong there; the app itself
        // is not in the chain, so its leftovers are added after the loop.
        for (auto c = chain.rbegin(); c != chain.rend(); ++c)
            for (const auto& extra : (*c)->remaining()) extras.push_back(extra);
        for (const auto& extra : app.remaining()) extras.push_back(extra);
        const CLI::App& command = chain.empty() ? app : *chain.back();
        // An unknown option is told before a surplus word, wherever it stands among the leftovers,
        // because a mistyped option often leaves its value behind as a surplus word too. "kiv pull
        // --forse" gets the hint '--force'; "kiv pull a b" falls through to "too many arguments".
        for (const auto& extra : extras)
            if (extra.starts_with("-"))
                return usage_error("unknown option " + kiv::shown_name(extra) +
                                       suggestion(extra, option_names(command)),
                                   help);
        if (!extras.empty()) return usage_error("too many arguments: " + kiv::shown_name(extras.front()), help);
    }
    // From here on the words are CLI11's own. Its message for a flag given a value starts with the
    // flag's bare name, so for "--yes=no" the part before the match is "yes" and the person reads
    // "--yes takes no value".
    std::string message = kiv::shown_text(e.what());
    constexpr std::string_view override_words = " was given a disallowed flag override";
    if (const auto at = message.find(override_words); at != std::string::npos)
        return usage_error("--" + message.substr(0, at) + " takes no value", help);
    // The message follows "kiv: error: ", hence the small first letter. The cast to unsigned char
    // is needed because tolower is undefined for negative values, which bytes of UTF-8 text can be
    // where char is signed.
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return usage_error(message, help);
}

// The options keep references to args and write to it during the parse, so args must live as long
// as the command does.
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

// Prints the error itself and returns nothing; the caller has just to leave with the usage status.
// The hint names "watch" because both durations are options of that command.
std::optional<std::chrono::seconds> duration_or_error(const std::string& option, const std::string& text) {
    const auto d = parse_interval(text);
    if (d) return d;
    // What was meant is mostly plain: a zero, or a number without its unit.
    std::string why = " is not a duration such as 30s, 5m, 1h or 1d (at most 30 days)";
    // Text made of digits alone has no unit to cut off; otherwise the last character is taken for
    // the unit. "5" is told it needs a unit, "5s or 5m, say"; "0m" leaves "0" and must be above
    // zero; "40d" leaves "40" and keeps the general words with the thirty-day limit. Empty text is
    // fine here: size() - 1 wraps round, and substr then gives an empty string.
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
    AddArgs list;
    ResolveArgs resolve;
    ServiceArgs service;
    // Kept as typed and turned into seconds in run, so that a bad duration is told in kiv's words.
    // The defaults take the same way: "5m" becomes 300 seconds.
    std::string interval = "5m";
    std::string settle = "10s";
    // The flag can say no more than "given", so it is stored the way it is typed, and run stores
    // its opposite in watch.notify.
    bool no_notify = false;
    /// What 'kiv help' is asked about: a command, and a subcommand of it.
    std::vector<std::string> help_topic;
    // These point to commands that app owns. Dereferenced as a condition, as run does, a command
    // is true when it was parsed.
    CLI::App* pull_cmd = nullptr;
    CLI::App* status_cmd = nullptr;
    CLI::App* watch_cmd = nullptr;
    CLI::App* restore_cmd = nullptr;
    CLI::App* share_cmd = nullptr;
    CLI::App* undo_cmd = nullptr;
    CLI::App* add_cmd = nullptr;
    CLI::App* remove_cmd = nullptr;
    CLI::App* resolve_cmd = nullptr;
    CLI::App* service_cmd = nullptr;
    CLI::App* help_cmd = nullptr;

    CommandLine() {
        // Options start with "-" on every platform: on Windows CLI11 would
        // also take "/name" for one, and a folder such as /tmp/x for an option.
        app.allow_windows_style_options(false);
        app.set_version_flag("--version", "kiv " KIV_VERSION);
        app.footer(exit_statuses + std::string(help_footer()));
        // One command a run: past it, a command's name is a word of its
        // own, as "kiv pull status" pulls the folder "status" (CLI11 would
        // otherwise take it for a second command, and run the first).
        app.require_subcommand(0, 1);
        // A flag takes no value: "--yes=no" would otherwise say yes.
        app.option_defaults()->disable_flag_override();
        // The settings above must stand before the first command is added: CLI11 copies the
        // footer, the option style and the option defaults into a subcommand when it is made, and
        // a later change would not reach it. The order of these calls is also the order in the
        // help and in command_names.
        add_pull_and_status();
        add_watch();
        add_restore();
        add_share();
        add_list();
        undo_cmd = app.add_subcommand("undo", "take back kiv's last pull, commit or push in the worktree");
        undo_cmd
            ->add_option_function<std::string>(
                "dir", [this](const std::string& dir) { undo.dir = utf8_path(dir); },
                "any folder of the worktree (default: the current one)")
            ->type_name("DIR");
        add_resolve();
        add_service();
        help_cmd = app.add_subcommand("help", "show this help, or a command's");
        // Bound to a vector, so it takes several words: "share on" arrives as two, which run_help
        // follows one level each.
        help_cmd
            ->add_option("command", help_topic,
                         "pull, status, watch, add, remove, restore, share, undo, resolve or service; for share,"
                         " also on, off, status, without or with; for service, on, off or status")
            ->type_name("COMMAND");
    }
    // With the copy deleted there is no implicit move either, so the `this` and the member
    // addresses held by the options stay good.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    [[nodiscard]] std::vector<std::string> command_names() const {
        std::vector<std::string> names;
        // The empty filter asks for every command, parsed or not; main relies on that, since it
        // asks before parsing.
        for (const CLI::App* c : app.get_subcommands({})) names.push_back(c->get_name());
        return names;
    }

private:
    void add_resolve() {
        resolve_cmd = app.add_subcommand("resolve", "settle a file where two machines' lines collide");
        resolve_cmd
            ->add_option_function<std::string>(
                "file", [this](const std::string& file) { resolve.file = utf8_path(file); },
                "the file that holds the markers")
            ->required()
            ->type_name("FILE");
        // Each flag sets the same field; with none of them given, the side stays as ResolveArgs
        // starts it.
        auto* mine = resolve_cmd->add_flag_callback(
            "--mine", [this] { resolve.side = kiv::ResolveSide::Mine; }, "keep this machine's lines");
        auto* theirs = resolve_cmd->add_flag_callback(
            "--theirs", [this] { resolve.side = kiv::ResolveSide::Theirs; }, "keep the other machine's lines");
        auto* both = resolve_cmd->add_flag_callback(
            "--both", [this] { resolve.side = kiv::ResolveSide::Both; }, "keep both, the other machine's first");
        // CLI11 records an exclusion on both options, so these two lines cover all three pairs, in
        // whichever order the flags are typed.
        mine->excludes(theirs)->excludes(both);
        theirs->excludes(both);
    }

    void add_pull_and_status() {
        pull_cmd = app.add_subcommand("pull", "pull the worktree once and say what arrived");
        add_pull_options(*pull_cmd, pull);
        pull_cmd->add_flag("--force", pull.force, "fetch and rebase even when origin has nothing new");
        pull_cmd->add_flag("--quiet", pull.quiet, "print only failures and waits");

        status_cmd = app.add_subcommand("status", "how each worktree's sync stands");
        status_cmd->add_flag("--json", status.json, "print the stored records as JSON");
        status_cmd->add_flag("--verbose", status.verbose, "show git's own words for the last failure");
        // Without a folder the optional stays empty, which is how run_status can tell "all
        // worktrees" from "this one".
        status_cmd
            ->add_option_function<std::string>(
                "dir", [this](const std::string& dir) { status.dir = utf8_path(dir); },
                "show this worktree in detail")
            ->type_name("DIR");
    }

    // The worktrees 'kiv watch --all' keeps in step.
    void add_list() {
        add_cmd = app.add_subcommand("add", "add a worktree to those 'kiv watch --all' keeps in step");
        remove_cmd = app.add_subcommand("remove", "drop a worktree from those 'kiv watch --all' keeps in step");
        // Both commands write to the same list.dir. They cannot both be given in one run, and run
        // sets list.remove from the one that was.
        for (CLI::App* c : {add_cmd, remove_cmd})
            c->add_option_function<std::string>(
                  "dir", [this](const std::string& dir) { list.dir = utf8_path(dir); },
                  "any folder of the worktree (default: the current one)")
                ->type_name("DIR");
    }

    void add_restore() {
        restore_cmd = app.add_subcommand("restore", "bring back work kiv set aside, or list it");
        restore_cmd
            ->add_option("entry", restore.entry,
                         "the entry to bring back, as 'kiv restore' lists it (default: list them)")
            ->type_name("stash@{N}");
        // An option here, not a bare word as in the other commands, because the bare word is
        // already the entry.
        restore_cmd
            ->add_option_function<std::string>(
                "--dir", [this](const std::string& dir) { restore.dir = utf8_path(dir); },
                "any folder of the worktree (default: the current one)")
            ->type_name("DIR");
    }

    void add_share() {
        share_cmd = app.add_subcommand("share", "commit and push your settled work on a branch, or not");
        // None is allowed as well as one: the action then keeps its default, "status".
        share_cmd->require_subcommand(0, 1);
        // The option callbacks capture `this`, not these local lambdas, which are gone when the
        // parser runs. Every "dir" below share writes to the one share.dir.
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
        // Named by a file, as 'kiv resolve' is: the worktree is the file's.
        const auto add_file = [this](const std::string& name, const std::string& what, const std::string& file) {
            // The file is required, and no "dir" is added: leaving it out is a parse error, so
            // run_share is not reached without one.
            CLI::App* c = share_cmd->add_subcommand(name, what);
            c->add_option_function<std::string>(
                 "file", [this](const std::string& f) { share.file = utf8_path(f); }, file)
                ->required()
                ->type_name("FILE");
            return c;
        };
        add_file("without",
                 "when origin refused a file in kiv's commits: commit the rest again without it, keep it in"
                 " the worktree, and push again",
                 "the file origin refused");
        add_file("with", "let a file left out with 'kiv share without' go into kiv's commits again",
                 "the file to let in");
    }

    void add_service() {
        service_cmd = app.add_subcommand("service", "run 'kiv watch --all' in the background from each login, or not");
        // As with share, no subcommand is allowed; run then leaves service.action as it was.
        service_cmd->require_subcommand(0, 1);
        service_cmd->add_subcommand("on", "start the watch now and at each login");
        service_cmd->add_subcommand("off", "stop the watch and no longer start it at login");
        service_cmd->add_subcommand("status", "whether it is on and runs, since when, and its log (the default)");
    }

    void add_watch() {
        watch_cmd = app.add_subcommand("watch", "pull at once, then every interval, until stopped");
        // Replaces the footer copied from the app, so the exit statuses and the platform's footer
        // have to be added again.
        watch_cmd->footer("To keep every worktree you added in step from each login, in the background:\n"
                          "kiv service on (see 'kiv help service').\n\n" +
                          std::string(exit_statuses) + std::string(help_footer()));
        // Branch and JSON go into the nested PullArgs, where each pull finds them, while --quiet
        // below sets the watch's own field.
        watch_cmd->add_option("--branch", watch.pull.branch, "branch to fetch from origin (default: the checked-out one)")
            ->type_name("NAME");
        watch_cmd->add_flag("--json", watch.pull.json, "say what happened as JSON, one object an event");
        watch_cmd->add_flag("--all", watch.all,
                            "every worktree added with 'kiv add', as the list changes (the default outside a"
                            " worktree)");
        watch_cmd
            ->add_option_function<std::vector<std::string>>(
                "dir",
                [this](const std::vector<std::string>& dirs) {
                    // The callback gets all the folders in one call. With none given, dirs stays
                    // empty, and run_watch chooses what to watch.
                    for (const auto& d : dirs) watch.dirs.push_back(utf8_path(d));
                },
                "any folder of each worktree to watch (default: the current one's)")
            ->type_name("DIR");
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
        watch_cmd->add_flag("--no-notify", no_notify,
                            "no desktop notifications of conflicts, stopped pushes and failures");
    }
};

// "kiv help", "kiv help pull", "kiv help share on".
int run_help(const CommandLine& line) {
    const CLI::App* topic = &line.app;
    std::string path = "kiv";
    // Each word must name a subcommand of the topic reached so far. For "share on" the topic goes
    // from the app to share to on, and path grows to "kiv share on"; "pull status" stops at its
    // second word, as pull has no subcommands. With no words the topic stays the app.
    for (const auto& word : line.help_topic) {
        const CLI::App* sub = nullptr;
        for (const CLI::App* c : topic->get_subcommands({}))
            if (c->get_name() == word && c != line.help_cmd) sub = c;
        if (!sub && topic == &line.app)
            return usage_error(kiv::shown_name(kiv::lossy_utf8(word)) + " is not a kiv command" +
                                   suggestion(word, line.command_names()),
                               "help ");
        if (!sub)
            return usage_error("'kiv help' takes one command: " + kiv::shown_name(kiv::lossy_utf8(word)) +
                                   " is not a part of '" + path + "'",
                               "help ");
        topic = sub;
        // The help call below cuts the last word off path again, because CLI11 adds the topic's
        // own name to the prefix: "kiv share" is passed for "kiv share on".
        path += " " + word;
    }
    // The formatter itself for kiv's own help: App::help would hand over to
    // the command given, "help".
    if (topic == &line.app)
        std::cout << line.app.get_formatter()->make_help(&line.app, "kiv", CLI::AppFormatMode::Normal);
    else
        std::cout << topic->help(path.substr(0, path.rfind(' ')));
    return exit_ok;
}

// Runs the command that was parsed.
int run(CommandLine& line) {
    try {
        // Help comes before the environment is settled, so it can be read even when kiv has no
        // home folder.
        if (*line.help_cmd) return run_help(line);
        // Must come before any command runs, since the library reads KIV_HOME from the environment
        // and a relative one is made absolute here.
        if (const auto problem = settle_environment()) return usage_error(*problem, "");
        if (*line.pull_cmd) return run_pull(line.pull);
        if (*line.status_cmd) return run_status(line.status);
        if (*line.restore_cmd) return run_restore(line.restore);
        if (*line.undo_cmd) return run_undo(line.undo);
        if (*line.add_cmd || *line.remove_cmd) {
            line.list.remove = line.remove_cmd->parsed();
            return run_add(line.list);
        }
        if (*line.resolve_cmd) return run_resolve(line.resolve);
        if (*line.service_cmd) {
            // At most one subcommand was parsed, so the loop runs once or not at all; in the
            // latter case the default action stands. The names declared above are thus the very
            // words the command receives, and renaming one there changes the action here.
            for (const CLI::App* c : line.service_cmd->get_subcommands()) line.service.action = c->get_name();
            return run_service(line.service);
        }
        if (*line.share_cmd) {
            for (const CLI::App* c : line.share_cmd->get_subcommands()) line.share.action = c->get_name();
            return run_share(line.share);
        }
        // From here on the options are those of watch. Both durations are read before either is
        // judged, so two bad ones are both told in one run.
        const auto every = duration_or_error("--interval", line.interval);
        const auto quiet_for = duration_or_error("--settle", line.settle);
        if (!every || !quiet_for) return exit_usage;
        // A shell given nothing to run succeeds at every event: the person
        // would never hear that their command went missing.
        if (line.watch.exec && kiv::trim_unicode_whitespace(kiv::lossy_utf8(*line.watch.exec)).empty())
            return usage_error("--exec: the command is empty", "watch ");
        if (line.watch.all && !line.watch.dirs.empty())
            return usage_error("--all watches every worktree added: name no DIR with it", "watch ");
        // One folder or none is accepted with --branch, as it may then mean the current folder's
        // worktree; with two, the branch of one would be fetched for the other.
        if (line.watch.pull.branch && (line.watch.all || line.watch.dirs.size() > 1))
            return usage_error("--branch names one worktree's branch: watch that worktree alone with it",
                               "watch ");
        // Filled in once the checks have passed; until here the watch holds the defaults of
        // WatchArgs.
        line.watch.interval = *every;
        line.watch.settle = *quiet_for;
        line.watch.notify = !line.no_notify;
        return run_watch(line.watch);
    } catch (const kiv::FatalError& e) {
        // A failure the library cannot go on from ends as one line on stderr and the failed
        // status, not the usage one.
        std::cerr << "kiv: error: " << e.what() << '\n';
        return exit_failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First, before anything can be printed.
    prepare_console();
    const std::vector<std::string> args = command_line(argc, argv);
    std::vector<const char*> arg_pointers;
    // CLI11 wants C strings. The pointers lead into args, which is const and lives to the end of
    // main, so they stay good during the parse.
    for (const std::string& a : args) arg_pointers.push_back(a.c_str());

    CommandLine line;
    // Just the program's name: the help goes to stderr with the usage status, so a script that
    // lost its arguments does not take it for success.
    if (args.size() <= 1) {
        std::cerr << line.app.help();
        return exit_usage;
    }
    const std::string& first = args[1];
    const auto commands = line.command_names();
    // Checked before the parser, which would report a mistyped command as a surplus argument.
    // "pul" is one edit from "pull" and gets that hint. Words that start with "-" are left to
    // CLI11, as "--version" is no command.
    if (!first.starts_with("-") && std::find(commands.begin(), commands.end(), first) == commands.end())
        return usage_error(kiv::shown_name(kiv::lossy_utf8(first)) + " is not a kiv command" +
                               suggestion(first, commands),
                           "");
    try {
        line.app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too, with exit code 0; exit prints what was asked
        // for and returns 0. Without this line they would be told as errors.
        if (e.get_exit_code() == 0) return line.app.exit(e);  // --help, --version
        return parse_error(e, line.app);
    }
    return run(line);
}
