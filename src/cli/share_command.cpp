// kiv share: the person's switch for committing and pushing a branch of a
// worktree, and what it would take now. Turning it on shows first what
// would be published, then asks; nothing is changed without a yes.
#include <algorithm>
#include <iostream>
#include <string>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/share_wait.hpp>
#include <kiv/sync/undo.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/sync/worktree_key.hpp>
#include <kiv/text/text.hpp>

#include "cli/commands.hpp"
#include "cli/platform.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

// What `kiv share` shows of a worktree: the look, and the commits a push
// would take besides.
struct Shown {
    ShareLook look;
    std::optional<ShareRefusal> refusal;
    std::vector<std::string> unpushed;
    std::optional<WorktreeRecord> record;
    /// What the unpushed commits add, as the push would judge it.
    std::vector<CommittedFile> committed = {};
    /// A commit of kiv's that cannot go, and holds every save back.
    std::optional<ShareWait> own_waits = std::nullopt;
};

std::expected<Shown, PullError> look_at(const fs::path& top) {
    auto look = look_at_share(top, query_limit, large_file_limit, nullptr, nullptr, true);
    if (!look) return std::unexpected(look.error());
    Shown shown{std::move(*look), std::nullopt, {}, std::nullopt};
    // What would stand in the way once it is on.
    ShareFacts on = shown.look.facts;
    on.opted_in = true;
    shown.refusal = refuse_share(on);
    if (shown.look.facts.on_origin) {
        auto unpushed = unpushed_commits(top, shown.look.facts.branch, query_limit);
        if (!unpushed) return std::unexpected(unpushed.error());
        shown.unpushed = std::move(unpushed->subjects);
        if (!shown.unpushed.empty()) {
            auto committed = scan_commits(top, "refs/remotes/origin/" + shown.look.facts.branch, "HEAD", query_limit);
            if (!committed) return std::unexpected(committed.error());
            shown.committed = std::move(*committed);
            auto waits = own_commit_waits(top, shown.look.facts.branch, query_limit);
            if (!waits) return std::unexpected(waits.error());
            shown.own_waits = std::move(*waits);
        }
    }
    const auto records = load_worktree_records();
    if (const auto it = records.find(worktree_key(top)); it != records.end()) shown.record = it->second;
    return shown;
}

// The files and commits that would go to origin now, and what stays.
void print_pending(const Shown& s) {
    const auto files = files_to_commit(s.look);
    // What stops every commit is said in place of what would go: "would
    // commit now" is not true while it lasts.
    const auto waits = staged_wait(s.look) ? staged_wait(s.look) : s.own_waits;
    if (waits) {
        std::cout << "nothing commits now: " << shown_text(waits->text) << '\n';
        if (!waits->hint.empty()) std::cout << "hint: " << shown_text(waits->hint) << '\n';
    } else if (files.empty())
        std::cout << "nothing to commit now\n";
    else
        std::cout << "would commit now: " << shown_names(files) << '\n';
    std::vector<CommittedFile> stops;
    for (const auto& c : s.committed)
        if (c.held) stops.push_back(c);
    if (!s.unpushed.empty()) {
        std::cout << (stops.empty() ? "would push besides: " : "would push, but for what follows: ")
                  << plural(s.unpushed.size(), "commit", "commits") << " of yours that origin lacks";
        std::cout << " (newest: " << shown_name(s.unpushed.front()) << ")\n";
    }
    // The push is judged as the watch will judge it: what it would publish
    // is never called held back.
    if (!stops.empty()) std::cout << "push stops: " << held_commits_text(stops, "origin/" + s.look.facts.branch) << '\n';
    for (const auto& f : s.look.files) {
        const auto committed = std::find_if(s.committed.begin(), s.committed.end(),
                                            [&](const CommittedFile& c) { return c.path == f.path && !c.held; });
        if (f.held && committed != s.committed.end() && stops.empty())
            std::cout << "held back: " << shown_name(f.path) << " (" << hold_back_text(*f.held)
                      << "), but the push takes the version your commit " << short_commit(committed->commit)
                      << " holds\n";
        else if (f.held)
            std::cout << "held back: " << shown_name(f.path) << " (" << hold_back_text(*f.held) << ")\n";
        else if (f.kiv_copy && !f.tracked)
            std::cout << "waits: " << shown_name(f.path)
                      << " (a copy kiv made: it goes in once you have looked at it and added it with 'git add')\n";
        else if (f.left_out)
            std::cout << "left out: " << shown_name(f.path) << " (you left it out of kiv's commits; 'kiv share with "
                      << shown_text(f.path) << "' lets it in again)\n";
        else if (f.open_in_editor)
            std::cout << "waits: " << shown_name(f.path) << " (open in an editor)\n";
        else if (!f.tracked && !s.look.setting.new_files)
            std::cout << "left out: " << shown_name(f.path) << " (a new file; --new-files lets new files go in)\n";
    }
}

std::string branch_and_worktree(const Shown& s, const fs::path& top) {
    return shown_name(s.look.facts.branch) + " of " + path_shown(top);
}

int show(const fs::path& top, const Shown& s) {
    if (s.look.facts.branch.empty()) {
        std::cout << path_shown(top) << ": no branch is checked out, so there is none to share\n";
        return exit_ok;
    }
    std::cout << "sharing " << branch_and_worktree(s, top) << " with origin: "
              << (s.look.setting.on ? s.look.setting.new_files ? "on, new files too" : "on" : "off") << '\n';
    if (s.look.setting.on && s.record && s.record->push_stopped_ts)
        std::cout << "pushes stopped " << time_shown(*s.record->push_stopped_ts, now_seconds()) << ": "
                  << shown_name(s.record->push_stopped_reason.value_or("")) << "\n"
                  << "hint: " << refused_push_hint() << '\n';
    if (s.refusal && s.look.setting.on)
        std::cout << "waits: " << share_refusal_text(*s.refusal, s.look.facts) << '\n';
    print_pending(s);
    return exit_ok;
}

// A yes from the person at the terminal; anything else is a no.
bool person_agrees(const std::string& question) {
    std::cout << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

int turn_on(const fs::path& top, const Shown& s, const ShareArgs& args) {
    // What can never be shared as it stands is refused now, not found by a
    // watch later; what passes by itself (an operation, conflicts) is said.
    if (s.refusal && *s.refusal != ShareRefusal::OperationUnderWay && *s.refusal != ShareRefusal::Unmerged) {
        std::cerr << "kiv: error: " << share_refusal_text(*s.refusal, s.look.facts) << "\nnothing was changed\n";
        return exit_usage;
    }
    const ShareSetting wanted{true, args.new_files};
    const bool stopped = s.record && s.record->push_stopped_ts;
    if (s.look.setting == wanted && !stopped) {
        std::cout << "kiv already shares " << branch_and_worktree(s, top) << " with origin\n";
        return exit_ok;
    }
    if (!stopped || s.look.setting != wanted) {
        // What would be published is shown before the question.
        Shown preview = s;
        preview.look.setting = wanted;
        print_pending(preview);
        if (!args.yes) {
            if (!stdin_is_terminal()) {
                std::cerr << "kiv: error: kiv asks before it publishes anything, and there is no terminal to ask"
                             " on\nhint: 'kiv share on --yes' turns it on without asking\n";
                return exit_usage;
            }
            if (!person_agrees("Commit and push " + branch_and_worktree(s, top) +
                               " to origin from now on, as above?")) {
                std::cout << "nothing was changed\n";
                return exit_failed;
            }
        }
    }
    if (const auto written = write_share_setting(top, s.look.facts.branch, wanted, query_limit); !written)
        return report_failure(written.error(), {top, s.look.facts.branch, std::nullopt});
    if (const auto resumed = resume_pushing(top); !resumed) {
        std::cerr << "kiv: error: pushes stay stopped: " << path_shown(settings_path()) << ": "
                  << resumed.error().message() << '\n';
        return exit_failed;
    }
    std::cout << (stopped ? "kiv pushes " + branch_and_worktree(s, top) + " again"
                          : "kiv now shares " + branch_and_worktree(s, top) + " with origin")
              << "; a running 'kiv watch' commits and pushes from its next look\n";
    if (s.refusal == ShareRefusal::OperationUnderWay || s.refusal == ShareRefusal::Unmerged)
        std::cout << "note: " << share_refusal_text(*s.refusal, s.look.facts) << '\n';
    return exit_ok;
}

int turn_off(const fs::path& top, const Shown& s) {
    if (s.look.facts.branch.empty()) {
        std::cerr << "kiv: error: no branch is checked out in " << path_shown(top) << ", so none is shared\n";
        return exit_usage;
    }
    if (const auto written = write_share_setting(top, s.look.facts.branch, {}, query_limit); !written)
        return report_failure(written.error(), {top, s.look.facts.branch, std::nullopt});
    // A stop of pushes belongs to the sharing it stopped.
    (void)resume_pushing(top);
    if (s.look.setting.on)
        std::cout << "kiv no longer shares " << branch_and_worktree(s, top)
                  << "; what it pushed stays on origin\n";
    else
        std::cout << "kiv was not sharing " << branch_and_worktree(s, top) << '\n';
    return exit_ok;
}

int undo_failed(const UndoError& error) {
    std::cerr << "kiv: error: " << shown_text(error.message) << '\n';
    switch (error.kind) {
        case UndoError::Kind::NothingToUndo:
        case UndoError::Kind::Crossed: return exit_usage;
        case UndoError::Kind::Busy:
        case UndoError::Kind::GitFailed: return exit_failed;
    }
    return exit_failed;
}

// "kiv share without FILE": kiv's commits that origin lacks become one
// without the file origin refused, and the file stays in the worktree.
int leave_out(const fs::path& top, const ShareArgs& args) {
    const auto done = leave_out_and_commit_again(top, args.file, machine_name(), person_pull_options().command_limit);
    if (!done) return undo_failed(done.error());
    const std::string name = shown_name(done->path);
    const std::string taken = done->replaced == 1 ? "its commit" : "its " + std::to_string(done->replaced) +
                                                                         " commits that origin lacks";
    if (done->commit)
        std::cout << "kiv made " << (done->replaced == 1 ? "its commit again, " : taken + " into one, ")
                  << short_commit(*done->commit) << ", without " << name << ": it holds "
                  << shown_names(done->files) << '\n';
    else
        std::cout << name << " was all that kiv's " << taken.substr(4) << " held: " << shown_name(done->branch)
                  << " is back at origin's " << short_commit(done->base) << '\n';
    std::cout << name << " stays in your worktree as it is, and kiv leaves it out of its commits; 'kiv share with "
              << shown_text(done->path) << "' lets it in again\n";
    if (done->commit)
        std::cout << (done->resumed ? "pushes go again: " : "") << "a running 'kiv watch' pushes it at its next look\n";
    else if (done->resumed)
        std::cout << "pushes go again\n";
    return exit_ok;
}

int let_in(const fs::path& top, const ShareArgs& args) {
    const auto done = let_in_again(top, args.file, query_limit);
    if (!done) return undo_failed(done.error());
    std::cout << shown_name(*done) << " goes into kiv's commits again, as any other file\n";
    return exit_ok;
}

}  // namespace

int run_share(const ShareArgs& args) {
    if (args.action == "without" || args.action == "with") {
        const auto folder = args.file.has_parent_path() ? args.file.parent_path() : fs::path(".");
        const auto top = find_worktree_top(folder, query_limit);
        if (!top) return report_failure(top.error(), {folder, "", std::nullopt});
        return args.action == "without" ? leave_out(*top, args) : let_in(*top, args);
    }
    const auto top = find_worktree_top(args.dir, query_limit);
    if (!top) return report_failure(top.error(), {args.dir, "", std::nullopt});
    if (args.action == "off") {
        // Turning it off needs the switch alone, not a look at every file.
        auto facts = read_share_facts(*top, query_limit);
        if (!facts) return report_failure(facts.error(), {*top, "", std::nullopt});
        return turn_off(*top, Shown{std::move(*facts), std::nullopt, {}, std::nullopt});
    }
    const auto shown = look_at(*top);
    if (!shown) return report_failure(shown.error(), {*top, "", std::nullopt});
    if (args.action == "on") return turn_on(*top, *shown, args);
    return show(*top, *shown);
}

}  // namespace kiv::cli
