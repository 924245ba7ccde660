/*
 * Puts the outcome of a pull, a restore, a collision or a failure into sentences for a person.
 * Helpers in the unnamed namespaces assemble the raw wording, and the public functions pass it
 * through the shown_ functions, so names and git output from a repository are made fit to display
 * on the way out. A failure that carries a git error goes through describe_git, which picks
 * headline and hints by kind and may add git's filtered output as details; other failures use
 * their own message. Nothing is kept between calls, and no function here runs git itself.
 */
#include <kiv/sync/describe.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

#include <kiv/sync/failure_rules.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/share_rules.hpp>
#include <kiv/text/text.hpp>

#include "sync/policy/both_added.hpp"
#include "sync/repo/git_dir.hpp"

namespace kiv {
namespace {

using Kind = PullError::Kind;

// Cuts spaces and tabs at the end alone; an indent at the front stays. The result is a view into
// the caller's text.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// "Rebasing (2/4)" as git draws its progress, alone on what is left of a line.
bool is_progress(std::string_view line) {
    return line.starts_with("Rebasing (") && line.ends_with(")");
}

// What a fetch with --progress draws while objects come in: the server's
// side ("remote: Counting objects: 40% (2/5)") and the receiving side's.
bool is_transfer_progress(std::string_view line) {
    // With the prefix gone, one list serves both sides: "remote: Counting objects: 40% (2/5)" is
    // tested as "Counting objects: 40% (2/5)".
    if (line.starts_with("remote: ")) line.remove_prefix(8);
    for (std::string_view form : {"Enumerating objects:", "Counting objects:", "Compressing objects:",
                                  "Total ", "Receiving objects:", "Resolving deltas:", "Unpacking objects:"})
        if (line.starts_with(form)) return true;
    return false;
}

// Whether git drew any transfer progress in `text`: it heard from origin.
bool showed_transfer(std::string_view text) {
    while (!text.empty()) {
        // git redraws progress with a bare carriage return, so one line may hold many drawings;
        // splitting at both characters tests them one by one.
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        if (is_transfer_progress(text.substr(0, end))) return true;
        // Without a line end left, end + 1 would lie past the text, which remove_prefix does not
        // allow; the min stops at the end, and the loop with it.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return false;
}

// The commit a rebase stopped on, as shown, and whether it is kiv's own:
// git's words name it by its subject alone.
struct Replaying {
    std::string shown;
    bool kivs = false;
};

// "error: could not apply 8bbc603... subject": the commit being replayed.
std::optional<Replaying> replaying(std::string_view text) {
    for (std::string_view marker : {"could not apply ", "Could not apply "}) {
        const std::size_t at = text.find(marker);
        if (at == std::string_view::npos) continue;
        std::string_view rest = text.substr(at + marker.size());
        // Without a line break find gives npos, and substr then takes the rest whole.
        rest = rest.substr(0, rest.find('\n'));
        const std::size_t dots = rest.find("... ");
        // Without the dots there is no telling the id from the subject, so the text is shown whole
        // and not claimed as kiv's.
        if (dots == std::string_view::npos) return Replaying{shown_line(trimmed(rest)), false};
        const std::string_view subject = trimmed(rest.substr(dots + 4));
        // For "8bbc603... fix the parser" the dots are at 7 and the subject starts at 11, which
        // gives "8bbc603 fix the parser". The subject is tested as git printed it, before
        // shown_line can alter it.
        return Replaying{shown_text(rest.substr(0, dots)) + " " + shown_line(subject), is_kivs_subject(subject)};
    }
    return std::nullopt;
}

// The one way back a person is told of for an entry kiv made: kiv restore,
// which brings back what git's own stash commands cannot (a file whose name
// was taken since, an entry whose parents were pruned). Without a name (the
// entry moved out of reach of the lookup), the listing.
std::string way_back(const std::optional<std::string>& entry) {
    return entry ? "'kiv restore " + *entry + "'" : "'kiv restore' (it lists what kiv set aside)";
}

// Names up to `most` files and counts the rest: three names give "a, b and c", five give "a, b, c
// and 2 more". A caller that wants no cut passes names.size().
std::string listed(const std::vector<std::string>& names, std::size_t most = 3) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) {
        // The joining " and " comes before the last name if the names fit; when some are cut,
        // commas stand between the names and the " and " goes before the count.
        if (i != 0) text += i + 1 == std::min(names.size(), most) && names.size() <= most ? " and " : ", ";
        text += shown_name(names[i]);
    }
    if (names.size() > most) text += " and " + std::to_string(names.size() - most) + " more";
    return text;
}

// Names the command a person would recognise for the step, for the timeout messages. Check has no
// one command and falls through to plain "git".
std::string command_of(PullStep step) {
    switch (step) {
        case PullStep::Look: return "git ls-remote";
        case PullStep::Restore: return "git stash apply";
        case PullStep::Recover: return "git rebase --abort";
        case PullStep::Stash: return "git stash";
        case PullStep::Fetch: return "git fetch";
        case PullStep::Rebase: return "git rebase";
        case PullStep::Check: break;
    }
    return "git";
}

// The headline of last resort: describe_git takes it when the error has no message of its own, and
// may still replace it with a more exact cause.
std::string git_failed_headline(const PullError& e, const PullContext& c) {
    switch (e.step) {
        case PullStep::Check: return "git could not answer about " + shown_name(detail::path_text(c.worktree));
        case PullStep::Look: return "git could not ask origin for " + shown_name(c.branch);
        case PullStep::Restore: return "git could not put your stashed work back";
        case PullStep::Recover: return "kiv could not take up the rebase that stopped earlier";
        case PullStep::Stash: return "git could not set your changes aside";
        case PullStep::Fetch: return "git could not fetch " + shown_name(c.branch) + " from origin";
        case PullStep::Rebase: return "the rebase onto origin/" + shown_text(c.branch) + " failed";
    }
    return "git failed";
}

// git's own words when it wanted a user name or password and found no way
// to ask (terminal prompts are off for every git kiv runs, and no prompt
// program is started), and ssh's when no key of the agent's was taken or
// the host's key is not yet trusted, which it would have asked about.
bool asked_for_credentials(const PullError& e) {
    // These are the two steps that ask origin for something; the same words from another step are
    // not read as a refused login. e.git must be set, as it is read without a test below.
    if (e.step != PullStep::Look && e.step != PullStep::Fetch) return false;
    const auto* nz = std::get_if<GitRunError::Nonzero>(&e.git->kind);
    if (nz == nullptr) return false;
    for (std::string_view words : {"could not read Username", "could not read Password", "terminal prompts disabled",
                                   "Permission denied (publickey", "Host key verification failed"})
        if (nz->stderr_text.find(words) != std::string::npos) return true;
    return false;
}

// Needs e.git set: the code after the switch reads it without a test. A case that returns has said
// what there is to say, while one that breaks also gets git's own output as details, so the choice
// between the two decides what the person sees.
void describe_git(const PullError& e, const PullContext& c, PersonMessage& m) {
    const std::string dir = shown_name(detail::path_text(c.worktree));
    switch (e.kind) {
        case Kind::GitMissing:
            m.headline = "cannot run git: it is not on PATH";
            m.hints.emplace_back("install git, or add the folder that holds it to PATH");
            return;
        // The stalled transfer is tested first, as its advice differs: it needs a fetch, a limit
        // on silence, and progress already drawn. A fetch that fails one of these gets the general
        // wording below.
        case Kind::Timeout:
            // A fetch under a limit on silence that had been receiving, then
            // went quiet: it stalled part way.
            if (const auto* t = e.git ? std::get_if<GitRunError::Timeout>(&e.git->kind) : nullptr;
                e.step == PullStep::Fetch && t && t->silent && showed_transfer(t->stderr_text)) {
                m.headline = "origin sent nothing for " + limit_text(e.limit) + " part way through " +
                             command_of(e.step);
                if (e.next_limit > e.limit) m.headline += "; the next attempt waits " + limit_text(e.next_limit);
                m.hints.emplace_back("the transfer stalled: check the network; what arrived so far is fetched"
                                     " again next time");
                return;
            }
            // The next limit is mentioned when it is larger than this one; an equal or smaller one
            // would tell the person nothing about the next attempt.
            m.headline = command_of(e.step) + " did not finish within " + limit_text(e.limit);
            if (e.next_limit > e.limit) m.headline += "; the next attempt gets " + limit_text(e.next_limit);
            // For a timeout, e.message is used as the name of what may be slow, such as a filter
            // or hook, and so has to read well before the colon. Without it the hint depends on
            // the step: local work blames the worktree, a step that asks origin blames the amount
            // to receive if progress was seen, and the network if not.
            if (!e.message.empty())
                m.hints.push_back(e.message + ": it may be what takes this long");
            else if (e.step != PullStep::Fetch && e.step != PullStep::Look)
                m.hints.emplace_back("a large worktree or a slow checkout filter can take this long");
            else if (const auto* t = e.git ? std::get_if<GitRunError::Timeout>(&e.git->kind) : nullptr;
                     t && showed_transfer(t->stderr_text))
                m.hints.emplace_back("git was still receiving from origin: much to receive (a large push)"
                                     " takes this long");
            else
                m.hints.emplace_back("origin gave no answer in that time: check the network, and origin's"
                                     " address with 'git remote get-url origin'");
            return;
        case Kind::RemoteMissing:
            m.headline = "origin" + (c.origin_url ? " (" + *c.origin_url + ")" : std::string()) +
                         " says the repository does not exist";
            m.hints.emplace_back("servers also say so when they refuse your credentials; check the"
                                 " address with 'git remote get-url origin' and your access to it");
            // git's own output follows as details, because the server's wording may tell a missing
            // repository from a refused login.
            break;
        case Kind::NoSuchBranch:
            m.headline = "origin has no branch " + shown_name(c.branch);
            m.hints.emplace_back("check the name, or push the branch to origin from where it lives");
            return;
        case Kind::NoOrigin:
            m.headline = e.message;
            return;
        case Kind::NoIdentity:
            m.headline = e.message;
            m.hints.push_back("for this repository alone: git -C " + dir +
                              " config user.name 'Your Name', and likewise user.email");
            return;
        // The conflict is described from the error's file list and from the commit named in git's
        // output. git's full output is left out by the return, since the hints say how to go on.
        case Kind::Conflict:
            m.headline = "the rebase onto origin/" + shown_text(c.branch) + " stopped on a conflict" +
                         (e.conflicts.empty() ? std::string() : " in " + listed(e.conflicts));
            // The commit line appears if git exited with an error and its text names the commit;
            // otherwise the headline and the hints stand alone.
            if (const auto* nz = std::get_if<GitRunError::Nonzero>(&e.git->kind))
                if (const auto commit = replaying(nz->stderr_text))
                    m.details.push_back((commit->kivs ? "while replaying kiv's commit of your saves "
                                                      : "while replaying your commit ") +
                                        commit->shown);
            m.hints.push_back("the rebase stays in " + dir +
                              " for you: fix the files, then 'git rebase --continue' (or 'git rebase"
                              " --abort')");
            m.hints.emplace_back("left as it is, the next 'kiv pull' aborts it, keeping in the stash"
                                 " what you changed meanwhile");
            return;
        default:
            // A general headline goes in first, and the more exact causes below overwrite it. The
            // lock is tested before credentials, so an error that fits both is told as a lock.
            m.headline = e.message.empty() ? git_failed_headline(e, c) : e.message;
            if (is_lock_collision(e)) {
                m.headline = "another git was updating a ref in " + dir +
                             " at the same moment (a fetch of yours, say): nothing was pulled, and it counts as"
                             " no failure";
                // The watch looks again by itself, while a person has to run the command again, so
                // the advice differs by who pulled.
                m.hints.emplace_back(c.puller == Puller::Watch
                                         ? "kiv tries again at each look; if no git runs there, one that crashed"
                                           " left the lock git names: remove it"
                                         : "run 'kiv pull' again in a moment; if no git runs there, one that"
                                           " crashed left the lock git names: remove it");
                // Leaves the switch rather than the function: the hint speaks of "the lock git
                // names", and that name is in the output added below.
                break;
            }
            if (asked_for_credentials(e)) {
                m.headline = "origin" + (c.origin_url ? " (" + *c.origin_url + ")" : std::string()) +
                             " asked for credentials, and kiv starts no prompt for them";
                m.hints.emplace_back("a credential helper (git config credential.helper) or an ssh agent"
                                     " answers without a prompt; a 'git fetch' in a terminal can store them");
                // git's output would add nothing but its complaint about the missing prompt, so it
                // is left out.
                return;
            }
            if (const auto* io = std::get_if<GitRunError::Io>(&e.git->kind))
                m.details.push_back("waiting for git failed: " + io->error.message());
            break;
    }
    if (const auto* nz = std::get_if<GitRunError::Nonzero>(&e.git->kind)) {
        for (auto& line : git_lines(nz->stderr_text)) m.details.push_back(std::move(line));
        // The signal is told when git left no output; with output, those lines are the details.
        if (nz->stderr_text.empty() && nz->signal != 0)
            m.details.push_back("git was ended by signal " + std::to_string(nz->signal));
    }
}

// A line of git's can carry a whole commit subject or path from origin: cut
// past this, it still says what went wrong.
constexpr std::size_t git_line_most = 500;

// The text as a person reads it, whatever its parts: the messages of the
// engine and git's words may carry a branch name or a path as it is.
// Escapes in a part already shown stay as they are.
PersonMessage shown_message(PersonMessage m) {
    m.headline = shown_text(m.headline);
    for (auto& line : m.details) line = shown_text(line);
    for (auto& hint : m.hints) hint = shown_text(hint);
    return m;
}

std::vector<std::string> shown_lines(std::vector<std::string> lines) {
    for (auto& line : lines) line = shown_text(line);
    return lines;
}

}  // namespace

// Reduces git's output to the lines that say what happened. Progress, advice and blank lines are
// dropped, and the rest is cut to git_line_most, so the result may be empty even for a long text.
std::vector<std::string> git_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // This has to come before the search for a redrawn line: in "10%<CR>20%<CR>" the last
        // carriage return would otherwise be taken for a redraw and leave an empty line. With it
        // removed first, "20%" remains.
        if (line.ends_with('\r')) line.remove_suffix(1);  // a CR LF line end
        // A line git redrew in place: only its last drawing stands.
        if (const std::size_t cr = line.rfind('\r'); cr != std::string_view::npos)
            line.remove_prefix(cr + 1);
        // Trimmed before the tests, since is_progress wants the closing bracket to be the last
        // character.
        line = trimmed(line);
        // git's "hint:" lines are advice on its own commands; the messages here carry hints of
        // their own.
        if (line.empty() || line.starts_with("hint:") || is_progress(line) || is_transfer_progress(line))
            continue;
        lines.push_back(shown_line(line, git_line_most));
    }
    return lines;
}

namespace {
// A collision that is not lines against lines: what each side did to the
// name, which of them is there now, and what the person may do.
std::string collision_text(const FileCollision& c) {
    using K = FileCollision::Kind;
    const MachineConflict& m = c.sides;
    const std::string name = listed({m.path});
    const auto when = [](const std::string& time) { return time.empty() ? std::string() : ", " + time; };
    // An empty this_machine means the sides have no names, and the text falls back to "this
    // machine" and "origin". With the name "desk" and the time "10:05" the side reads "desk (this
    // machine, 10:05)"; without a time, "desk (this machine)".
    const bool machines = !m.this_machine.empty();
    const std::string here = machines ? m.this_machine + " (this machine" + when(m.this_time) + ")" : "this machine";
    const std::string there =
        machines ? m.other_machine + (m.other_time.empty() ? std::string() : " (" + m.other_time + ")") : "origin";
    const std::string theirs = machines ? m.other_machine + "'s" : "origin's";
    // In the two deletion cases the edit wins and the person may delete again; in the others the
    // incoming side is what stands at the name now.
    switch (c.kind) {
        case K::DeletedHere:
            return name + " was deleted on " + here + " and edited on " + there +
                   ": the edit is kept; delete it again if it should go";
        case K::DeletedThere:
            return name + " was deleted on " + there + " and edited on " + here +
                   ": the edit is kept, and goes out with this machine's next commit; delete it again if it"
                   " should go";
        case K::FolderThere:
            return name + " is a file on " + here + " and a folder on " + there + ": " + theirs +
                   " folder is there now";
        case K::FileThere:
            return name + " is a folder on " + here + " and a file on " + there + ": " + theirs +
                   " file is there now";
        case K::NotText:
            return (machines ? "both machines changed " : "you and origin both changed ") + name +
                   ", which is not text: " + theirs + " version is there now";
    }
    // Reached for a kind outside the cases above: the bare name is still said.
    return name;
}

// Whether `f`, a file of the person's, is the name of a collision or lies
// in its folder.
bool in_collision(const PullReport& r, const std::string& f) {
    // The slash after the collision's path is what marks a folder: with "lib" in collision,
    // "lib/a.c" lies in it and "library.c" does not. The size test comes first, so the index stays
    // inside `f`.
    return std::any_of(r.collisions.begin(), r.collisions.end(), [&](const FileCollision& c) {
        return f == c.sides.path || (f.size() > c.sides.path.size() && f.starts_with(c.sides.path) &&
                                     f[c.sides.path.size()] == '/');
    });
}

// Builds one long sentence: what arrived, then a clause starting with "; " for each thing that
// happened to the person's files, and last where their set-aside work is. The result is raw;
// describe_summary makes it fit to display.
std::string summary_text(const PullSummary& summary, std::string_view branch) {
    const std::string from = "origin/" + shown_text(branch);
    std::string text;
    // An unset count differs from zero: unset says "pulled" without a number, 0 says "up to date",
    // and 1 takes the singular "commit".
    if (!summary.commits_arrived)
        text = "pulled " + from;
    else if (*summary.commits_arrived == 0)
        text = "up to date with " + from;
    else
        text = std::to_string(*summary.commits_arrived) +
               (*summary.commits_arrived == 1 ? " commit" : " commits") + " arrived from " + from;
    const PullReport& r = summary.report;
    // Named first: the newer files below were taken as they are.
    if (r.earlier_kept)
        text += "; what an earlier pull set aside of your changes stays in " + r.earlier_kept_as.value_or("the stash") +
                ", as those files have changed again since: " + way_back(r.earlier_kept_as) + " puts it beside them";
    if (!r.merged.empty())
        text += "; your changes to " + listed(r.merged) + " are merged with what arrived";
    if (!r.kept_yours.empty())
        text += "; origin deleted " + listed(r.kept_yours) + ", and your version stays there, untracked";
    // Between two machines: the file, each machine and when, and the one
    // thing to do.
    std::vector<std::string> plain;
    // Conflicted files are split in two: one with a record of its machines gets a clause of its
    // own with the commands to settle it, and the rest are gathered in `plain` for one shared
    // clause.
    for (const auto& f : r.conflicted) {
        const auto m = std::find_if(r.machine_conflicts.begin(), r.machine_conflicts.end(),
                                    [&](const MachineConflict& c) { return c.path == f; });
        if (m == r.machine_conflicts.end()) {
            plain.push_back(f);
            continue;
        }
        const auto when = [](const std::string& time) { return time.empty() ? std::string() : " at " + time; };
        text += "; " + listed({f}) + " was changed in the same lines on " + m->this_machine +
                " (this machine)" + when(m->this_time) + " and on " + m->other_machine +
                when(m->other_time) + ": both stand in the file between markers; edit it to keep what you want"
                " and save it, or run 'kiv resolve " + f + " --mine', '--theirs' or '--both'";
    }
    if (!plain.empty())
        text += "; " + listed(plain) + (plain.size() == 1 ? " holds" : " hold") +
                " conflict markers where your lines and origin's differ: keep what you want of both";
    for (const auto& c : r.side_copies)
        text += "; both machines changed " + listed({c.path}) +
                (c.text ? ", which this repository keeps from merging" : ", which is not text") +
                ": this machine's stays, " + c.other_machine + "'s is beside it as " + listed({c.copy});
    for (const auto& c : r.collisions) text += "; " + collision_text(c);
    // When the changes were merged back, the stash holds mere copies of what is already in the
    // files, so the ending differs from the one further down, where the stash may be the one place
    // the changes are.
    if (r.merged_back) {
        // With nothing stashed, or with the stash restored, no entry is left to name.
        if (!r.stashed || r.restored) return text;
        const std::string entry = summary.stash_name.value_or("the stash");
        // Deletions have no list of their own and are found by elimination: a file left in the
        // stash that is not conflicted, linked, in a collision or saved meanwhile. A new outcome
        // that leaves files in the stash has to be excluded here too, or they would be reported as
        // deleted.
        std::vector<std::string> deleted;
        for (const auto& f : r.left_in_stash)
            if (std::find(r.conflicted.begin(), r.conflicted.end(), f) == r.conflicted.end() &&
                std::find(r.linked.begin(), r.linked.end(), f) == r.linked.end() && !in_collision(r, f) &&
                std::find(r.saved_meanwhile.begin(), r.saved_meanwhile.end(), f) == r.saved_meanwhile.end())
                deleted.push_back(f);
        if (!r.linked.empty())
            text += "; " + listed(r.linked) + (r.linked.size() == 1 ? " is" : " are") +
                    " a link on your side or origin's, and kiv merges no links: origin's version is there now";
        // The clauses before the last one say why a file's own version is not what stands there
        // now; the last one says where that version is.
        if (!deleted.empty())
            text += "; you deleted " + listed(deleted) + ", which origin changed: origin's version is there now";
        if (!r.saved_meanwhile.empty())
            text += "; you saved " + listed(r.saved_meanwhile) + " while kiv merged what arrived: your save stands" +
                    " as you made it, without origin's lines, which are in the commit now checked out";
        return text + (r.left_in_stash.size() == 1 ? "; your version of " : "; your versions of ") +
               listed(r.left_in_stash) +
               (r.left_in_stash.size() == 1 ? " is also kept, as it was, in " : " are also kept, as they were, in ") + entry + ": " +
               way_back(summary.stash_name) + " puts " + (r.left_in_stash.size() == 1 ? "it" : "them") +
               " beside what is there now";
    }
    // These endings exclude one another and are tested in order: changes back in place, nothing
    // set aside, then work still in the stash.
    if (r.restored) return text + "; your changes are back in place";
    if (!r.stashed) return text;
    // Files that stand in the way of restoring are named if there are such files; otherwise the
    // names recorded for the stash are used, which may be none.
    const std::vector<std::string>& files = r.left_in_stash.empty() ? summary.stashed_names : r.left_in_stash;
    const std::string entry = summary.stash_name.value_or("the stash");
    const std::string back = way_back(summary.stash_name);
    // Names left behind mean the changes touch files that arrived. Without them the last return
    // says that the work is set aside, and gives no reason.
    if (!r.left_in_stash.empty())
        return text + "; your changes to " + listed(files) + " touch files that arrived: they are in " +
               entry + ", and " + back + " brings them back";
    return text + "; your changes" + (files.empty() ? std::string() : " to " + listed(files)) +
           " are set aside in " + entry + ": " + back + " brings them back";
}
}  // namespace

// With `waited` the sentence tells how long the markers have stood, as a reminder would; without
// it, that they stand there. Times that are empty are left out.
std::string describe_collision(const MachineConflict& c, std::optional<std::chrono::seconds> waited) {
    const auto at = [](const std::string& time) { return time.empty() ? std::string() : " at " + time; };
    return shown_text(listed({c.path}) + ": the lines of " + c.this_machine + " (this machine)" + at(c.this_time) +
                      " and of " + c.other_machine + at(c.other_time) +
                      (waited ? " have stood between markers for " + span_text(*waited) : " stand between markers") +
                      "; edit the file to keep what you want, or run 'kiv resolve " + c.path +
                      " --mine', '--theirs' or '--both'");
}

std::string describe_settled(const SettledCollision& s, std::string_view branch) {
    const MachineConflict& c = s.collision;
    std::string text = listed({c.path}) + " is settled: the version saved here goes to " + c.other_machine +
                       " and every machine that shares " + shown_name(branch);
    // The flag says whose version was kept, which is the side that was not saved. With "desk" here
    // and "laptop" there, true gives "it is laptop's version exactly, so desk's (this machine's)
    // is kept in" the entry. Without an entry name the clause is left out, as when the saved file
    // mixes both sides.
    if (s.other_side_in)
        text += "; it is " + (s.other_side_is_mine ? c.other_machine : c.this_machine) + "'s version exactly, so " +
                (s.other_side_is_mine ? c.this_machine + "'s (this machine's)" : c.other_machine + "'s") +
                " is kept in " + *s.other_side_in + ": 'kiv restore " + *s.other_side_in +
                "' puts it beside the file";
    return shown_text(text);
}

std::string describe_summary(const PullSummary& summary, std::string_view branch) {
    return shown_text(summary_text(summary, branch));
}


std::vector<std::string> describe_arrivals(const PullSummary& summary) {
    std::vector<std::string> lines;
    // A subject as git log shows it, its controls disarmed as in a name,
    // and cut to one readable line.
    for (const auto& subject : summary.arrived_subjects) lines.push_back(shown_line(subject));
    // An unset count becomes 0, so no "more" line is made for it. The comparison below also keeps
    // the unsigned subtraction from wrapping: 12 commits with 10 subjects give "and 2 more", while
    // 10 with 10 give no such line.
    const std::uint64_t arrived = summary.commits_arrived.value_or(0);
    if (!summary.arrived_subjects.empty() && arrived > summary.arrived_subjects.size())
        lines.push_back("and " + std::to_string(arrived - summary.arrived_subjects.size()) + " more");
    // Five names rather than the usual three, as this line is about the files alone.
    if (!summary.arrived_files.empty())
        lines.push_back("changed: " + listed(summary.arrived_files, 5));
    return lines;
}

namespace {
std::vector<std::string> restore_lines(const RestoreReport& r) {
    std::vector<std::string> lines;
    // Passing the full size as the limit turns off the cut: after a restore the person has to know
    // where each file went.
    const auto list_all = [](const std::vector<std::string>& names) { return listed(names, names.size()); };
    if (!r.merged.empty()) lines.push_back("merged with your files as they are now: " + list_all(r.merged));
    if (!r.conflicted.empty())
        lines.push_back("with conflict markers where your lines and today's differ: " + list_all(r.conflicted));
    if (!r.placed.empty()) lines.push_back("back in place: " + list_all(r.placed));
    // The pair holds the name the entry had and the name the file was written under.
    for (const auto& [name, written] : r.beside)
        lines.push_back(shown_name(name) + " is taken, so yours is beside it as " + shown_name(written));
    if (!r.changed_since.empty())
        lines.push_back("you changed " + list_all(r.changed_since) +
                        " since, so git could not merge into them: the entry's versions are beside them");
    if (!r.unreadable.empty())
        lines.push_back("git can no longer read what the entry held of " + list_all(r.unreadable));
    // The last line tells what became of the entry. Conflicts are tested before from_tree, so with
    // both the person reads about the markers they have to settle and not about how the files were
    // written.
    if (r.dropped) {
        lines.push_back(r.entry + " is dropped: everything in it is back");
    } else if (!r.conflicted.empty()) {
        lines.push_back(r.entry + " stays until you are done: keep what you want of both sides, then"
                                  " 'git stash drop " + r.entry + "'");
    } else {
        lines.push_back(r.entry + " stays" +
                        (r.from_tree ? std::string(": git could no longer apply it, so its files were written"
                                                   " as it holds them; drop it with 'git stash drop ") +
                                           r.entry + "' once you have what you need"
                                     : std::string(": drop it with 'git stash drop ") + r.entry +
                                           "' once you have what you need"));
    }
    return lines;
}
}  // namespace

std::vector<std::string> describe_restore(const RestoreReport& r) { return shown_lines(restore_lines(r)); }


// Gives the reason out of a stash message by cutting through the first "kiv: ", wherever it
// stands: "On main: kiv: set aside" becomes "set aside". A message without that mark is given
// whole.
std::string set_aside_reason(std::string_view message) {
    const std::size_t at = message.find("kiv: ");
    return shown_text(at == std::string_view::npos ? message : message.substr(at + 5));
}

namespace {
std::string state_text(const WorktreeRecord& record) {
    switch (record.state) {
        case WorktreeState::Ok: return "ok";
        case WorktreeState::Retrying:
            return "retrying after " + std::to_string(record.consecutive_failures) +
                   (record.consecutive_failures == 1 ? " failure" : " failures");
        case WorktreeState::Failing: return "failing: origin says the repository does not exist";
        case WorktreeState::Waiting:
            // A record without a named reason still says who has to act.
            return "waiting for you: " + record.waiting_for.value_or("your own operation is under way");
    }
    return "ok";
}
}  // namespace

std::string describe_state(const WorktreeRecord& record) { return shown_text(state_text(record)); }


// Takes a reason in its short recorded form, either a fixed word or a prefix with text after it,
// and gives it the wording of a live failure. What matches no known form is read as git's output.
PersonMessage describe_reason(std::string_view reason) {
    PersonMessage m;
    if (reason == "remote-404") {
        m.headline = "origin says the repository does not exist";
    } else if (reason == "timeout") {
        m.headline = "git gave no answer in time";
    } else if (reason == "spawn-failed") {
        m.headline = "cannot run git: it is not on PATH";
    } else if (reason.starts_with("io: ")) {
        // The 4 is the length of "io: ", and the 9 below that of "nonzero: ".
        m.headline = "waiting for git failed: " + std::string(reason.substr(4));
    } else {
        if (reason.starts_with("nonzero: ")) reason.remove_prefix(9);
        auto lines = git_lines(reason);
        if (!lines.empty()) {
            // The first line left after filtering becomes the headline, and the details start at
            // the second, so the moved-from first line is not read again.
            m.headline = std::move(lines.front());
            m.details.assign(std::make_move_iterator(lines.begin() + 1), std::make_move_iterator(lines.end()));
        }
    }
    return shown_message(std::move(m));
}

namespace {
// Tells what a pull kept or cleared on the person's behalf. It reads the report alone, so it
// serves a pull that failed as well: describe_failure adds these notes to its hints.
std::vector<std::string> kept_notes(const PullReport& report) {
    std::vector<std::string> notes;
    for (const auto& path : report.both_kept) notes.push_back(detail::both_added_words(path));
    if (report.cleared_broken_rebase)
        notes.emplace_back("a rebase cut short as it began had left a state git could not abort;"
                           " kiv cleared it and left the branch where it was");
    // The name of the entry may be missing though something was kept; the text then says "the
    // stash", and way_back points to the listing.
    if (report.kept_before_abort)
        notes.push_back("what you changed while the rebase stood stopped is kept in " +
                        report.kept_before_abort_as.value_or("the stash") + ": " +
                        way_back(report.kept_before_abort_as) + " brings it back");
    if (report.carried_commits > 0)
        notes.push_back(std::to_string(report.carried_commits) + (report.carried_commits == 1 ? " commit" : " commits") +
                        " you made on kiv's stopped rebase went onto the branch: kiv finished the rebase"
                        " with them rather than abort it");
    // Twelve characters are enough to show a commit id; substr takes a shorter value whole.
    if (report.honoured_reset)
        notes.push_back("you reset HEAD on kiv's stopped rebase: kiv ended the rebase there and the branch now"
                        " names " + report.honoured_reset->substr(0, 12));
    if (report.kept_commits)
        notes.push_back("commits you made during the stopped rebase are kept as " +
                        *report.kept_commits + ": see 'git log " + *report.kept_commits + "'");
    return notes;
}
}  // namespace

std::vector<std::string> describe_kept(const PullReport& report) { return shown_lines(kept_notes(report)); }


// Headline first, then hints by kind, then what is still set aside, and last the notes on what was
// kept. A failure without a git error has to bring its own message, as that becomes the headline.
PersonMessage describe_failure(const PullError& error, const PullContext& context) {
    PersonMessage m;
    if (error.git) {
        describe_git(error, context, m);
    } else {
        m.headline = error.message;
        // These hints belong to failures without a git error; the ones further down are added with
        // or without one.
        if (error.kind == Kind::Busy)
            m.hints.emplace_back("try again once it has finished");
        else if (error.kind == Kind::BranchChanged)
            m.hints.emplace_back("pull again to bring the branch you are on now up to date");
        else if (error.kind == Kind::WaitingForPerson)
            m.hints.emplace_back("finish it with 'git rebase --continue', or stop it with 'git rebase"
                                 " --abort'");
    }
    // The same kind means two things: a person's pull waited for the saving to stop and gave up,
    // while the watch holds back until the edits are committed, undone or merge without a
    // conflict. The person's form has to be tested first, as the next test takes the kind whoever
    // pulled.
    if (error.kind == Kind::WaitingForEdits && context.puller == Puller::Person)
        m.hints.push_back(
            (error.conflicts.size() == 1 ? shown_name(error.conflicts.front()) + " was" : std::string("they were")) +
            " saved again and again while kiv pull waited for a quiet moment to merge what arrived: run it again"
            " once the saving has stopped, or commit your changes first");
    else if (error.kind == Kind::WaitingForEdits)
        m.hints.emplace_back("kiv pulls once you commit them, undo them, or they merge without a conflict;"
                             " 'kiv pull' merges them now, with conflict markers where both changed the"
                             " same lines");
    else if (error.kind == Kind::CommitsConflict && context.puller == Puller::Watch)
        m.hints.emplace_back("your files are as you left them; 'kiv pull' starts a rebase that stops on the"
                             " conflict for you to resolve");
    else if (error.kind == Kind::BranchMoved)
        m.hints.emplace_back("pull again once you are done");
    // Work that was set aside and is not back is named, whatever failed.
    if (error.done.stashed && !error.done.restored)
        m.hints.push_back("your uncommitted changes are set aside in " +
                          error.done.stashed_as.value_or("the stash") + ": " + way_back(error.done.stashed_as) +
                          " brings them back");
    // The notes have already been made fit to display and go through shown_text again in the
    // return; escapes in them stay as they are, so the second pass does no harm.
    for (auto& note : describe_kept(error.done)) m.hints.push_back(std::move(note));
    return shown_message(std::move(m));
}

}  // namespace kiv
