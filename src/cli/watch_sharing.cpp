/*
 * Commits a worktree's settled saves and later pushes the branch, turning what the sync library
 * reports into terminal lines and into Events for tell_. commit() has to run before push() in a
 * tick: it records the shared branch in shared_, and push() returns at once while that is empty.
 * Both pass on the same memo_ and share_memory_. The members ending in said_, named_ and reminded_
 * carry over from tick to tick what was already announced, so a state that lasts is not announced
 * at each tick.
 */
#include "cli/watch_sharing.hpp"

#include <algorithm>
#include <iostream>
#include <string_view>

#include <kiv/sync/collisions.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/tick.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "cli/platform.hpp"

namespace kiv::cli {
namespace {

// A push may carry a day's commits over a slow line; a commit is local.
constexpr std::chrono::seconds push_limit{120};

// A path as a shell reads it back: as it is when it holds nothing a shell
// treats specially, in single quotes otherwise.
std::string shell_word(std::string_view path) {
    // std::all_of is true for an empty range, so the empty path is ruled out first: it has to come
    // out as '' or the word would vanish from the command line. Bytes outside ASCII also count as
    // not plain and lead to quotes.
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
               c == '_' || c == '-' || c == '+' || c == ',' || c == '@' || c == '%';
    });
    if (plain && path.front() != '-') return std::string(path);
    std::string word = "'";
    // Nothing can be escaped inside single quotes, so a quote in the path closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

// args is kept by reference, so the caller's WatchArgs must outlive this object. The machine name
// is read once here and used for all later commits.
Sharing::Sharing(const WatchArgs& args, std::filesystem::path top, Teller tell, std::function<void()> changed)
    : args_(args), top_(std::move(top)), tell_(std::move(tell)), changed_(std::move(changed)),
      machine_(machine_name()) {}

// Compares with the last text alone, so A, B, A is said three times, and a caller that clears
// `said` lets the same text be said again. The result is true for a new text even under JSON
// output, where nothing is printed; a caller that adds a hint has to check for JSON itself.
bool Sharing::say_once(std::string& said, const std::string& text, Priority priority, LinePrefix prefix) {
    if (text == said) return false;
    said = text;
    if (!args_.pull.json) std::cerr << level(priority) << prefix << shown_text(text) << std::endl;
    return true;
}

// The branch comes from shared_, so it is empty in an Event made while the branch is not shared,
// as say_undone can do.
Event Sharing::event(std::string outcome, std::string message) const {
    Event e;
    e.outcome = std::move(outcome);
    e.worktree = top_;
    e.branch = shared_;
    e.message = std::move(message);
    return e;
}

// The key is the path together with its rule: a file already named is named again when a different
// rule starts to hold it back. All newly held files go into one message and one Event.
void Sharing::name_held_back(const ShareLook& look, LinePrefix prefix) {
    std::set<std::pair<std::string, HoldBack>> held;
    std::vector<std::string> fresh;
    std::string why;
    std::string_view first_rule;
    for (auto& [path, rule] : held_back_files(look)) {
        const bool named = held_named_.contains({path, rule});
        held.emplace(path, rule);
        if (named) continue;
        if (fresh.empty()) first_rule = hold_back_text(rule);
        why += (why.empty() ? "" : "; ") + shown_name(path) + ": " + std::string(hold_back_text(rule));
        // The move comes last because path is still read above for the lookup, the new set and the
        // reason text.
        fresh.push_back(std::move(path));
    }
    // A file no longer held is named again if it is held once more.
    held_named_ = std::move(held);
    // Returns only after the set was replaced, so files that are no longer held are forgotten even
    // on a look that finds nothing new to name.
    if (fresh.empty()) return;
    // One file is named once, with its reason; several, each with its own.
    const std::string because =
        fresh.size() == 1 ? ": " + std::string(first_rule) + "; it stays"
                          : " (" + why + "); they stay";
    Event e = event("held-back", "kiv holds back " + shown_names(fresh) + " from its commits" + because +
                                     " in the worktree, uncommitted");
    e.files = std::move(fresh);
    e.reason = why;
    if (!args_.pull.json) std::cerr << level(Priority::Notice) << prefix << shown_text(e.message) << std::endl;
    tell_(e);
}

// Names untracked copies made by a restore, and only while new files are shared. A copy that gets
// tracked, or a setting turned off, drops out of the set and would be named again if it came back.
// No Event is made here, so JSON output carries nothing of it.
void Sharing::name_copies(const ShareLook& look, LinePrefix prefix) {
    std::set<std::string> waiting;
    std::vector<std::string> fresh;
    for (const auto& c : look.files) {
        if (!c.kiv_copy || c.tracked || !look.setting.new_files) continue;
        waiting.insert(c.path);
        if (!copies_named_.contains(c.path)) fresh.push_back(c.path);
    }
    // Updated before the JSON check, so the memory follows the worktree in either output mode.
    copies_named_ = std::move(waiting);
    if (fresh.empty() || args_.pull.json) return;
    std::cerr << level(Priority::Notice) << prefix << "kiv leaves " << shown_names(fresh)
              << " out of its commits: " << (fresh.size() == 1 ? "a copy" : "copies")
              << " its restore made, shared once you have looked at " << (fresh.size() == 1 ? "it" : "them")
              << " and added " << (fresh.size() == 1 ? "it" : "them") << " yourself ('git add', then 'git commit')"
              << std::endl;
}

// Remembers the pair of old and new name, so a file renamed a second time is a new pair and is
// said again. Like name_copies, it prints without telling an Event.
void Sharing::name_renames(const ShareLook& look, LinePrefix prefix) {
    std::set<std::pair<std::string, std::string>> waiting;
    for (auto& rename : renames_waiting(look)) {
        const bool named = renames_named_.contains(rename);
        waiting.insert(rename);
        if (named || args_.pull.json) continue;
        const auto& [from, to] = rename;
        std::cerr << level(Priority::Notice) << prefix << "kiv leaves " << shown_name(from) << " out of its commits: it"
                  << " is now " << shown_name(to) << ", a new file, and the other machines keep "
                  << shown_name(from) << " until " << shown_name(to)
                  << " is shared too ('kiv share on --new-files', or 'git add' it yourself)" << std::endl;
    }
    renames_named_ = std::move(waiting);
}

// remind_now decides from the kind, the text and the time whether this wait is due to be said; on
// most ticks of a long wait nothing else here need run. The Event is told under JSON output too,
// where the printed lines are left out.
void Sharing::remind(Reminded& memory, Reminder kind, const ShareWait& wait, LinePrefix prefix) {
    if (!remind_now(memory, kind, wait.text, std::chrono::system_clock::now())) return;
    Event e = event("share-waits", wait.text);
    e.reason = wait.text;
    // For this kind the first entry of wait.files is a commit and not a path, so it must not end
    // up in e.files. The check for an empty list guards front().
    if (kind == Reminder::NothingGoesOut && !wait.files.empty())
        e.commit = wait.files.front();  // the commit of kiv's that waits
    else
        e.files = wait.files;
    if (!wait.hint.empty()) e.hints = {wait.hint};
    if (!args_.pull.json) {
        std::cerr << level(Priority::Notice) << prefix << "kiv: " << shown_text(wait.text) << '\n';
        if (!wait.hint.empty()) std::cerr << level(Priority::Notice) << prefix << "hint: " << shown_text(wait.hint) << '\n';
        std::cerr.flush();
    }
    tell_(e);
}

// Covers open files that a commit would otherwise take: not held back, not left out, and either
// tracked or a new file that may be shared and is no copy of kiv's. The map is built afresh at
// each look, and what was remembered is carried over for files still open.
void Sharing::name_open(const ShareLook& look, LinePrefix prefix) {
    std::map<std::string, Reminded, std::less<>> open;
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : look.files) {
        if (!c.open_in_editor || c.held || c.left_out || !(c.tracked || (look.setting.new_files && !c.kiv_copy)))
            continue;
        auto& memory = open[c.path];
        // The earlier memory is copied in before remind_now sees it; without that each look would
        // count as the first, and the wait would start over.
        if (const auto it = open_reminded_.find(c.path); it != open_reminded_.end()) memory = it->second;
        // Read before remind_now, which is handed the memory to keep up to date; afterwards it
        // could no longer tell a first message from a repeated one.
        const bool first = memory.said == 0;
        if (!remind_now(memory, Reminder::OpenInEditor, c.path, now)) continue;
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - memory.since).count();
        // Whole hours are used from two hours on, rounded down: 119 gives "119 minutes", 120 gives
        // "2 hours" and 179 still gives "2 hours". "1 hours" cannot occur.
        const std::string since = minutes >= 120 ? std::to_string(minutes / 60) + " hours" : std::to_string(minutes) + " minutes";
        Event e = event("open-in-editor", (first ? "kiv waits to commit " + shown_name(c.path) +
                                                       ": it is open in an editor (its swap or lock file stands beside it)"
                                                 : shown_name(c.path) + " has been open in an editor for " + since +
                                                       ", and none of its saves is shared yet") +
                                              "; it goes in once the editor closes it");
        e.files = {c.path};
        e.since = std::chrono::floor<std::chrono::seconds>(memory.since);
        if (!args_.pull.json) std::cerr << level(Priority::Notice) << prefix << "kiv: " << shown_text(e.message) << std::endl;
        tell_(e);
    }
    // A file closed and opened again is said again.
    open_reminded_ = std::move(open);
}

void Sharing::say_undone(const std::vector<UndoneMerge>& undone, bool shared, LinePrefix prefix) {
    for (const auto& u : undone) {
        // Entries not marked fresh are passed over, which keeps a merge undone earlier from being
        // reported at each tick.
        if (!u.fresh) continue;
        const std::string entry = u.entry_name.empty() ? short_commit(u.entry) : u.entry_name;
        Event e = event("merge-undone",
                        "a save took origin's lines out of " + shown_name(u.path) +
                            " again, which kiv had merged in (an editor that read the file before the merge wrote"
                            " it back); kiv keeps the file as it merged it in " + entry +
                            (shared ? ", and commits nothing of it until you save it again" : ""));
        e.files = {u.path};
        e.stash_entry = entry;
        e.stash_files = {u.path};
        // The path is quoted for a shell because the person is meant to paste this command, and
        // the -- keeps git from reading the path as a revision or an option.
        e.hints = {"'git checkout " + entry + " -- " + shell_word(u.path) +
                   "' puts the merged file back in its place; 'kiv restore " + entry + "' writes it beside yours"};
        if (!args_.pull.json) {
            std::cerr << level(Priority::Notice) << prefix << "kiv: " << shown_text(e.message) << '\n';
            for (const auto& hint : e.hints) std::cerr << level(Priority::Notice) << prefix << "hint: " << shown_text(hint) << '\n';
            std::cerr.flush();
        }
        tell_(e);
    }
}

// One tick's work: read the sharing facts, decide whether the files need a look, let
// commit_settled do it, then report. False covers an unshared branch, a tick with no look, a
// failure and a look with nothing to commit; true means a commit was made.
bool Sharing::commit(LinePrefix prefix) {
    const auto facts = read_share_facts(top_, query_limit, nullptr, &memo_);
    // A save that undid a merge of kiv's is said on any branch, shared or
    // not; with no merge recorded this runs no git.
    if (const auto undone = look_for_undone_merges(top_, query_limit))
        say_undone(*undone, facts && facts->setting.on, prefix);
    // Facts that could not be read are treated like a branch that is not shared. Dropping changes_
    // ends the change watch, and look_again_ makes the first tick after sharing is back on look at
    // the files without waiting for a change. Clearing the named sets lets their notices be said
    // again then.
    if (!facts || !facts->setting.on) {
        shared_.clear();
        held_named_.clear();
        copies_named_.clear();
        renames_named_.clear();
        changes_.reset();
        due_.reset();
        look_again_ = true;
        return false;
    }
    // Set before the early returns below, so push() can still run on a tick that does not look at
    // the files.
    shared_ = facts->facts.branch;
    // The files are looked at when the platform told of a change, when a
    // save was left to settle and is due, or when the last look failed;
    // otherwise an idle tick runs no git for them.
    if (!changes_) changes_ = ChangeWatch::start(top_, changed_);
    // While a save settles, more saves only wait for the same look: a
    // person typing into a file that saves itself costs one look, not one
    // a save.
    const auto now = std::chrono::system_clock::now();
    // With a save due at 12:00:10, ticks at 12:00:04 and 12:00:08 end here. This comes before
    // take_changes, so a tick that does not look takes nothing from the change watch.
    if (due_ && *due_ > now) return false;
    // Without a change watch each tick that gets this far counts as changed, so saves are still
    // found, at the cost of git runs at each look.
    const bool changed = !changes_ || changes_->take_changes();
    // A notification the platform failed to give (a network share, a
    // folder it stopped watching) delays a save by this much at most.
    const bool stale = now - last_full_look_ >= full_look_interval(changes_ && changes_->whole());
    if (!changed && !due_ && !look_again_ && !stale) return false;
    due_.reset();
    // Set before the attempt and cleared only once commit_settled has succeeded. The failure
    // returns below thus leave it set, and the next tick tries again even if no file changes in
    // between.
    look_again_ = true;
    last_full_look_ = now;
    const CommitRequest request{.worktree = top_,
                                .machine = machine_,
                                .settle = args_.settle,
                                .limit = query_limit,
                                .lock_wait = std::chrono::seconds(5),
                                .memo = &memo_,
                                .settle_memory = &settle_memory_,
                                .memory = &share_memory_,
                                .nothing_else_told = !changed};
    const auto made = commit_settled(request);
    if (!made) {
        const ShareError& e = made.error();
        say_undone(e.undone, true, prefix);
        // No failure ends the watch: each branch returns false and the next tick tries again. The
        // default takes all remaining responses as a warning, since the ones about pushing have no
        // separate meaning here.
        switch (decide_share_failure(e.kind, false)) {
            case ShareResponse::Quietly: return false;
            case ShareResponse::SayOnce:
                // Staged changes that come with a wait are repeated at the pace of remind; without
                // one they fall through to the text below, said once.
                if (e.kind == ShareFailure::Staged && e.wait) {
                    remind(staged_reminded_, Reminder::Staged, *e.wait, prefix);
                    return false;
                }
                // Apart from the staged case, the text ends with e.message as it stands.
                // push_failed compares that ending to keep quiet about a refusal already said
                // here, so nothing may be appended after it.
                say_once(commit_said_,
                         "kiv commits nothing in " + path_shown(top_) +
                             (e.kind == ShareFailure::Staged
                                  ? std::string(" while changes are staged: your own commit comes first")
                                  : ": " + e.message),
                         Priority::Notice, prefix);
                return false;
            default:
                say_once(commit_said_, "kiv: warning: kiv's commit in " + path_shown(top_) + " failed: " + e.message,
                         Priority::Warning, prefix);
                return false;
        }
    }
    // A look that succeeded ends the earlier trouble: the same failure later is news again and
    // will be said.
    commit_said_.clear();
    staged_reminded_ = {};
    look_again_ = false;
    // Some files may be committed now while others still settle; this is when the next look for
    // those is due, and the watch reads it through due().
    if (made->settle_until) due_ = made->settle_until;
    name_held_back(made->look, prefix);
    name_copies(made->look, prefix);
    name_renames(made->look, prefix);
    say_undone(made->undone, true, prefix);
    name_open(made->look, prefix);
    // A commit of kiv's that cannot go holds every later save back: said,
    // and said again while it lasts, unless the next pull lets it go.
    if (made->own_waits && !made->own_waits->passing)
        remind(waits_reminded_, Reminder::NothingGoesOut, *made->own_waits, prefix);
    else if (!made->own_waits)
        waits_reminded_ = {};
    if (made->index_behind)
        std::cerr << level(Priority::Warning) << prefix << "kiv: warning: " << shown_text(*made->index_behind) << std::endl;
    // A file where two machines' lines collided, saved without markers and
    // committed (or saved as origin's version, which needs no commit):
    // settled, and said once.
    const auto tell_settled = [&] {
        for (const auto& c : take_settled_collisions(top_, push_limit)) {
            Event settled = event("resolved", describe_settled(c, shared_));
            settled.files = {c.collision.path};
            settled.conflicts = {c.collision};
            settled.stash_entry = c.other_side_in;
            // Good news goes to standard output and obeys quiet; the notices and warnings on
            // standard error do not. The Event is told in either case.
            if (!args_.quiet && !args_.pull.json) std::cout << prefix << settled.message << std::endl;
            tell_(settled);
        }
    };
    if (!made->commit) {
        tell_settled();
        return false;
    }
    Event e = event("committed", "committed " + plural(made->files.size(), "file", "files") + " to " +
                                     shown_name(shared_) + " as " + short_commit(*made->commit) + ": " +
                                     shown_names(made->files));
    e.files = made->files;
    e.commit = made->commit;
    if (!args_.quiet && !args_.pull.json) std::cout << prefix << shown_text(e.message) << std::endl;
    tell_(e);
    // Told after the commit's own Event, so a listener learns of the commit before the collisions
    // settled with it.
    tell_settled();
    return true;
}

// The outcomes are taken in order: a stop already in force, an error of this round, nothing to
// push, and a push that went through. pull_again is passed down for push_round to call when origin
// has moved.
void Sharing::push(LinePrefix prefix, const std::function<bool()>& pull_again) {
    if (shared_.empty()) return;
    const PushRound round = push_round({.worktree = top_, .limit = push_limit, .memo = &memo_, .memory = &share_memory_}, pull_again);
    if (round.stopped) {
        // The hint depends on say_once returning true, so it appears together with the message and
        // not at each later tick.
        if (say_once(push_said_, "kiv pushes nothing from " + path_shown(top_) + " since origin refused: " + *round.stopped,
                     Priority::Notice, prefix) &&
            !args_.pull.json)
            std::cerr << level(Priority::Notice) << prefix << "hint: " << refused_push_hint()
                      << std::endl;
        return;
    }
    if (round.error) return push_failed(round, prefix);
    // Reached only without a stop or an error, so a later failure with the same words is said
    // again. This holds even if there was nothing to push.
    push_said_.clear();
    // There may be no report at all, or a report without a pushed commit; both mean nothing went
    // out. The check also makes the dereferences of pushed.pushed below valid.
    if (!round.pushed || !round.pushed->pushed) return;
    const PushReport& pushed = *round.pushed;
    // With an earlier commit known the text gives a range, such as 1111111..2222222; without one
    // it names just the new commit.
    Event e = event("pushed", "pushed " + shown_name(shared_) + " to origin: " +
                                  (pushed.before ? short_commit(*pushed.before) + ".." : std::string()) +
                                  short_commit(*pushed.pushed));
    e.commit = pushed.pushed;
    if (!args_.quiet && !args_.pull.json) std::cout << prefix << shown_text(e.message) << std::endl;
    tell_(e);
}

// Needs round.error to be set, as push() checks before calling. round.response was already chosen
// by push_round and decides how loudly the failure is told.
void Sharing::push_failed(const PushRound& round, LinePrefix prefix) {
    const ShareError& error = *round.error;
    switch (round.response) {
        case ShareResponse::Quietly: return;
        case ShareResponse::SayOnce:
            // Files held back in the commits to push are said once, however
            // often a pull rebases those commits (and renames them).
            if (error.kind == ShareFailure::HeldBack) {
                // The key is made of paths and rules and leaves out error.message, whose wording
                // could change with the commits' names. NUL separates the parts because no path
                // can contain it, so different lists cannot join into the same key. It takes the
                // place of the text in push_said_, so any other message afterwards counts as new.
                std::string key = "held back in commits:";
                for (const auto& f : error.held) key += '\0' + f.path + '\0' + std::string(hold_back_text(*f.held));
                if (key == push_said_) return;
                push_said_ = key;
                if (!args_.pull.json)
                    std::cerr << level(Priority::Notice) << prefix << "kiv pushes nothing from " << path_shown(top_)
                              << ": " << error.message << std::endl;
                return;
            }
            // A refusal the commit said already is not said twice.
            if (!commit_said_.ends_with(error.message))
                say_once(push_said_, "kiv pushes nothing from " + path_shown(top_) + ": " + error.message,
                         Priority::Notice, prefix);
            return;
        case ShareResponse::PullAndPushAgain:
        case ShareResponse::BackOff: {
            // Losing the race to another push is ordinary on a shared branch and gets a notice;
            // other failures get a warning with their reason. Both are said once while the text
            // stays the same.
            const bool moved = error.kind == ShareFailure::NotFastForward;
            say_once(push_said_,
                     (moved ? "origin's " + shown_name(shared_) + " moved on again while kiv pushed"
                            : "kiv: warning: the push of " + shown_name(shared_) + " failed: " + error.message) +
                         "; kiv pushes again at its next look",
                     moved ? Priority::Notice : Priority::Warning, prefix);
            return;
        }
        case ShareResponse::StopPushing: break;
    }
    // origin's server or its credentials said no, and asking again would
    // only be refused again: pulls go on, pushes wait for the person.
    Event e = event("push-refused", "origin refused the push of " + shown_name(shared_) + ": " + error.message);
    e.reason = error.message;
    // The hint must match what will happen: if the stop could not be recorded, the next look does
    // try to push again, so promising that no more is pushed would be untrue.
    e.hints = {round.not_recorded ? "kiv could not record the stop (" + *round.not_recorded +
                                        "), and tries to push again at its next look"
                                  : "kiv pushes no more from this worktree, and keeps pulling; " + refused_push_hint()};
    // Stored directly, without asking say_once: a refusal that gets here is printed and told even
    // when its text equals the last one.
    push_said_ = e.message;
    if (!args_.pull.json) {
        std::cerr << level(Priority::Error) << prefix << "kiv: error: " << shown_text(e.message) << '\n';
        for (const auto& hint : e.hints) std::cerr << level(Priority::Error) << prefix << "hint: " << shown_text(hint) << '\n';
        std::cerr.flush();
    }
    tell_(e);
}

}  // namespace kiv::cli
