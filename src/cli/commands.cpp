#include "cli/commands.hpp"

#include <charconv>
#include <iostream>

#include <kiv/settings_store/settings_json.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/collisions.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/rebase_state.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/share_wait.hpp>
#include <kiv/sync/transfer_progress.hpp>
#include <kiv/sync/undo.hpp>
#include <kiv/text/timestamp.hpp>
#include <kiv/sync/watch_lock.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "cli/platform.hpp"
#include "cli/pull_shared.hpp"
#include "cli/service.hpp"


namespace kiv::cli {
namespace {

using std::chrono::sys_seconds;
namespace fs = std::filesystem;

// Says why defaults are shown in place of stored settings. The text is empty for a usable file, so
// both callers test for Usable before they print the note with its punctuation.
std::string file_note(const LoadedSyncSettings& loaded) {
    switch (loaded.file) {
        case SettingsFileState::Missing: return "no file yet; showing the defaults";
        case SettingsFileState::NoRecord: return "no sync record yet; showing the defaults";
        case SettingsFileState::Unusable: return "unusable (" + loaded.problem + "); showing the defaults";
        case SettingsFileState::Usable: break;
    }
    return {};
}

// What kiv knows of a worktree beyond its record: whether a watch runs on
// it, and what kiv set aside there. Asked of the worktree itself; a
// worktree that is gone has neither.
struct Around {
    std::optional<WatchHeld> watch;
    std::vector<SetAsideEntry> set_aside;
    /// The branch's sharing, and on a shared branch the files held back.
    std::optional<ShareLook> share;
    /// What stops every commit of kiv's on a shared branch, while it lasts.
    std::optional<ShareWait> share_waits;
};

Around around(const fs::path& top) {
    Around a;
    a.watch = running_watch(top);
    if (auto entries = set_aside_entries(top, query_limit)) a.set_aside = std::move(*entries);
    // One read of git's config serves both: the look finds it in the memo.
    ShareConfigMemo memo;
    if (auto facts = read_share_facts(top, query_limit, nullptr, &memo); facts && facts->setting.on) {
        auto look = look_at_share(top, query_limit, large_file_limit, nullptr, &memo);
        a.share = look ? std::move(*look) : std::move(*facts);
        a.share_waits = staged_wait(*a.share);
        if (!a.share_waits)
            if (auto waits = own_commit_waits(top, a.share->facts.branch, query_limit)) a.share_waits = std::move(*waits);
    } else if (facts) {
        a.share = std::move(*facts);
    }
    return a;
}

// The files a shared branch holds back, each with its rule.
std::vector<std::pair<std::string, HoldBack>> held_back(const Around& a) {
    if (!a.share || !a.share->setting.on) return {};
    return held_back_files(*a.share);
}

// "on", "on, new files too", "on, pushes stopped 3 min ago: ...", "off".
std::string sharing_text(const Around& a, const WorktreeRecord& r, sys_seconds now) {
    if (!a.share || !a.share->setting.on) return "off";
    std::string text = a.share->setting.new_files ? "on, new files too" : "on";
    if (r.push_stopped_ts)
        text += "; pushes stopped " + time_shown(*r.push_stopped_ts, now) + ": " +
                shown_name(r.push_stopped_reason.value_or("")) +
                " ('kiv share without FILE' leaves out a file it refused; 'kiv share on' pushes again)";
    return text;
}

std::string watch_text(const WatchHeld& w) {
    return w.pid ? "kiv watch runs on it (process " + std::to_string(*w.pid) + ")" : "kiv watch runs on it";
}

// "stash@{0}, stash@{1} (git can no longer apply it)".
std::string entries_text(const std::vector<SetAsideEntry>& entries) {
    std::string text;
    for (const auto& e : entries) {
        if (!text.empty()) text += ", ";
        text += e.name;
        if (!e.applicable) text += " (git can no longer apply it)";
    }
    return text;
}

// When the watch looks next, as its own schedule has it; with no watch
// running, nothing looks until the person asks.
std::string next_attempt(const WorktreeRecord& r, sys_seconds now, bool watched) {
    // Tested first because a retry time in the record means nothing without a watch to act on it.
    if (!watched) return "when you run 'kiv pull' or start 'kiv watch'";
    // A timestamp that is missing or does not parse both end up as no last attempt, and
    // next_pull_time is called with nothing in its place.
    const auto last = r.last_attempt_ts ? parse_rfc3339(*r.last_attempt_ts) : std::nullopt;
    // A healthy record without a retry time is answered in words, since it holds no delay to work
    // out. An Ok record that does carry a retry time still goes on to the schedule below.
    if (r.state == WorktreeState::Ok && !r.next_retry_after_ts) return "at the watch's next tick";
    const NextPull next = next_pull_time(r, last, now, std::chrono::seconds(0));
    return time_shown(format_timestamp(next.at), now);
}

std::string last_success(const WorktreeRecord& r, sys_seconds now) {
    if (!r.last_success_ts) return "none yet";
    std::string text = time_shown(*r.last_success_ts, now);
    // The count is optional and is left out when the record has none. A count of 0 adds ", nothing
    // new", 1 adds ", 1 commit arrived" and 4 adds ", 4 commits arrived".
    if (r.last_arrived)
        text += *r.last_arrived == 0 ? ", nothing new"
                                     : ", " + std::to_string(*r.last_arrived) +
                                           (*r.last_arrived == 1 ? " commit arrived" : " commits arrived");
    return text;
}

// How long a collision has waited for the person, by the clock status reads.
std::optional<std::chrono::seconds> waited(const WaitingCollision& w, sys_seconds now) {
    if (!w.since || *w.since > now) return std::nullopt;
    return now - *w.since;
}

// A pull that went well still leaves the person something to do while a
// collision between machines waits in a file: the state says so first.
std::string state_shown(const WorktreeRecord& r, const std::vector<WaitingCollision>& waiting) {
    if (r.state == WorktreeState::Ok && !waiting.empty()) return "waiting for you";
    return describe_state(r);
}

void print_worktree_line(const std::string& key, const WorktreeRecord& r, sys_seconds now) {
    const Around a = around(worktree_path(key));
    const auto waiting = waiting_collisions_since(worktree_path(key), query_limit);
    std::cout << shown_name(key) << ": " << state_shown(r, waiting) << "; last pull: " << last_success(r, now);
    if (r.state == WorktreeState::Retrying || r.state == WorktreeState::Failing)
        std::cout << "; next attempt " << next_attempt(r, now, a.watch.has_value());
    if (a.watch) std::cout << "; " << watch_text(*a.watch);
    if (!a.set_aside.empty())
        std::cout << "; set aside: " << entries_text(a.set_aside) << " ('kiv restore' lists them)";
    if (a.share && a.share->setting.on) std::cout << "; shared: " << sharing_text(a, r, now);
    if (a.share_waits) std::cout << "; " << shown_text(a.share_waits->text) << " (" << shown_text(a.share_waits->hint) << ")";
    for (const auto& [path, why] : held_back(a))
        std::cout << "; held back: " << shown_name(path) << " (" << hold_back_text(why) << ")";
    for (const auto& w : waiting)
        std::cout << "; waiting for you: " << describe_collision(w.collision, waited(w, now));
    std::cout << '\n';
}

// What the person can do while the record waits for them, as the worktree
// stands now: the record may say a rebase stopped that was since finished
// or aborted, and the person's own operation is named, with its commands,
// by the state line.
std::string waiting_advice(const fs::path& top, const WorktreeRecord& r) {
    if (rebase_in_progress(top))
        return "finish the rebase, or stop it ('git rebase --continue' or 'git rebase --abort'); ";
    if (r.waiting_for && r.waiting_for->starts_with("a rebase stopped")) return "no rebase is under way now; ";
    return "";
}

void print_worktree_detail(const fs::path& top, const WorktreeRecord& r, bool verbose, sys_seconds now) {
    const Around a = around(top);
    const auto waiting = waiting_collisions_since(top, query_limit);
    std::cout << "worktree:      " << path_shown(top) << '\n'
              << "state:         " << state_shown(r, waiting) << '\n'
              << "last pull:     " << last_success(r, now) << '\n';
    if (r.last_failure_reason && r.state != WorktreeState::Ok) {
        const PersonMessage m = describe_reason(*r.last_failure_reason);
        std::cout << "last failure:  " << (r.last_failure_ts ? time_shown(*r.last_failure_ts, now) : "")
                  << ": " << m.headline << '\n';
        if (verbose)
            for (const auto& line : m.details) std::cout << "                   " << line << '\n';
        else if (!m.details.empty())
            std::cout << "               (--verbose for git's own words)\n";
    }
    if (r.state == WorktreeState::Waiting)
        std::cout << "what now:      " << waiting_advice(top, r)
                  << "kiv pulls again when origin moves on, or when you run 'kiv pull'\n";
    else
        std::cout << "next attempt:  " << next_attempt(r, now, a.watch.has_value()) << '\n';
    std::cout << "watch:         " << (a.watch ? watch_text(*a.watch) : "none runs on it") << '\n';
    std::cout << "shared:        " << sharing_text(a, r, now) << '\n';
    if (a.share_waits)
        std::cout << "               " << shown_text(a.share_waits->text) << "\n               hint: "
                  << shown_text(a.share_waits->hint) << '\n';
    for (const auto& [path, why] : held_back(a))
        std::cout << "held back:     " << shown_name(path) << " (" << hold_back_text(why) << ")\n";
    for (const auto& w : waiting)
        std::cout << "waiting:       " << describe_collision(w.collision, waited(w, now)) << '\n';
    if (!a.set_aside.empty()) {
        std::cout << "set aside:     ";
        for (std::size_t i = 0; i < a.set_aside.size(); ++i) {
            const SetAsideEntry& e = a.set_aside[i];
            std::cout << (i == 0 ? "" : "               ") << e.name << "  " << set_aside_reason(e.message)
                      << (e.applicable ? "" : " (git can no longer apply it)") << '\n';
        }
        std::cout << "               'kiv restore stash@{N}' brings one back\n";
    }
}

// A set-aside entry as the listing shows it: name, when, why, and its files.
void print_entry(const SetAsideEntry& e, sys_seconds now) {
    std::cout << e.name << "  " << (e.time ? time_shown(format_timestamp(*e.time), now) : "at an unknown time")
              << ": " << set_aside_reason(e.message) << '\n';
    // The file list is cut by shown_names: with five files it names three and then says "and 2
    // more".
    if (!e.files.empty()) std::cout << "    " << shown_names(e.files) << '\n';
    if (!e.applicable)
        std::cout << "    git can no longer apply it; 'kiv restore " << e.name
                  << "' brings back what it still holds\n";
}

// A worktree's record with what only the worktree itself can tell: the
// watch on it, kiv's entries and its sharing.
nlohmann::ordered_json worktree_json(const fs::path& top, const WorktreeRecord& record) {
    nlohmann::ordered_json w = worktree_record_to_json(record);
    const Around a = around(top);
    w["watch"] = a.watch ? nlohmann::ordered_json{{"pid", a.watch->pid ? nlohmann::ordered_json(*a.watch->pid)
                                                                        : nlohmann::ordered_json(nullptr)}}
                         : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : a.set_aside)
        entries.push_back({{"entry", e.name},
                           {"commit", e.commit},
                           {"time", e.time ? nlohmann::ordered_json(format_timestamp(*e.time))
                                           : nlohmann::ordered_json(nullptr)},
                           {"reason", set_aside_reason(e.message)},
                           {"files", e.files},
                           {"applicable", e.applicable}});
    w["set_aside"] = std::move(entries);
    // As the watch's "conflict" event names them, with the time each began
    // to wait, as the entries' times are written.
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    for (const auto& [c, since] : waiting_collisions_since(top, query_limit))
        conflicts.push_back({{"file", c.path},
                             {"this_machine", c.this_machine},
                             {"this_time", c.this_time},
                             {"other_machine", c.other_machine},
                             {"other_time", c.other_time},
                             {"since", since ? nlohmann::ordered_json(format_timestamp(*since))
                                             : nlohmann::ordered_json(nullptr)}});
    w["conflicts"] = std::move(conflicts);
    nlohmann::ordered_json held = nlohmann::ordered_json::array();
    for (const auto& [path, why] : held_back(a)) held.push_back({{"path", path}, {"rule", hold_back_text(why)}});
    w["share"] = a.share ? nlohmann::ordered_json{{"on", a.share->setting.on},
                                                  {"new_files", a.share->setting.new_files},
                                                  {"held_back", std::move(held)},
                                                  {"waits", a.share_waits ? nlohmann::ordered_json{{"text", a.share_waits->text},
                                                                                                   {"hint", a.share_waits->hint}}
                                                                          : nlohmann::ordered_json(nullptr)}}
                         : nlohmann::ordered_json(nullptr);
    return w;
}

void print_json(const nlohmann::ordered_json& out) {
    std::cout << json_shown(out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << '\n';
}

int print_status_json(const LoadedSyncSettings& loaded, const WorktreeRecords& records) {
    // The stored object as it is stored, each worktree's record with what
    // only the worktree itself can tell.
    nlohmann::ordered_json out;
    out["sync"] = sync_settings_to_json(loaded.record);
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [key, record] : records) all[key] = worktree_json(worktree_path(key), record);
    out["worktrees"] = std::move(all);
    print_json(out);
    if (loaded.file != SettingsFileState::Usable)
        std::cerr << "kiv: " << path_shown(loaded.path) << ": " << file_note(loaded) << '\n';
    return exit_ok;
}

// kiv status --json DIR: that worktree alone, as a person's script reads it:
// where it is, and none of kiv's bookkeeping (origin's tip a wait began at).
int print_worktree_json(const fs::path& top, const WorktreeRecords& records) {
    const auto it = records.find(worktree_key(top));
    nlohmann::ordered_json out;
    const std::u8string path = top.u8string();
    out["worktree"] = std::string(path.begin(), path.end());
    const nlohmann::ordered_json w = worktree_json(top, it == records.end() ? WorktreeRecord{} : it->second);
    for (const auto& [name, value] : w.items())
        if (name != "waiting_tip") out[name] = value;
    print_json(out);
    return exit_ok;
}

}  // namespace

std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
    // At least one digit and a unit are needed. This also keeps the size() - 1 below from wrapping
    // round on empty text.
    if (text.size() < 2) return std::nullopt;
    std::uint32_t n = 0;
    const char* end = text.data() + text.size() - 1;
    // Reads everything before the unit. from_chars takes no leading space or sign for an unsigned
    // number, and the checks that follow refuse the rest: "1.5h" stops at the point, short of the
    // end, and a number too large for 32 bits sets ec.
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc{} || stop != end || n == 0) return std::nullopt;
    std::chrono::seconds unit{0};
    switch (text.back()) {
        case 's': unit = std::chrono::seconds(1); break;
        case 'm': unit = std::chrono::minutes(1); break;
        case 'h': unit = std::chrono::hours(1); break;
        case 'd': unit = std::chrono::days(1); break;
        default: return std::nullopt;
    }
    // Counted in chrono's wide seconds, not in 32 bits: the largest n in days is about 3.7e14
    // seconds, which still fits, so the limit below compares a true value. "5m" gives 5 * 60 = 300
    // seconds.
    const auto interval = std::chrono::seconds(n) * unit.count();
    // Exactly thirty days passes: "30d" and "720h" are both 2592000 seconds, while "721h" is
    // refused.
    if (interval > std::chrono::days(30)) return std::nullopt;
    return interval;
}

int run_pull(const PullArgs& args) {
    // A pull that asks origin first says so when there is none; one that
    // --force sends straight to the fetch needs the question here.
    const bool asks_origin_first = !args.force;
    const auto target = prepare_pull(args.dir, args.branch, query_limit, /*check_origin=*/!asks_origin_first);
    if (!target)
        return report_failure(target.error(), {args.dir, args.branch.value_or(""), std::nullopt});
    const auto records = load_worktree_records();
    const auto before = records.find(worktree_key(target->top));
    const bool was_well = before == records.end() || before->second.state == WorktreeState::Ok;
    PullOptions options = person_pull_options();
    options.skip_when_up_to_date = asks_origin_first;
    // A person at the terminal sees git's progress while it receives, on one
    // line that goes again before kiv says what came of the pull.
    LineInPlace progress_line;
    const bool show_progress = !args.json && !args.quiet && stderr_is_terminal();
    if (show_progress)
        options.progress = [&progress_line](std::string_view line) {
            std::cerr << progress_line.draw(shown_line(line)) << std::flush;
        };
    auto pulled = pull_target(*target, options);
    if (show_progress) std::cerr << progress_line.clear() << std::flush;
    bool told = false;
    warn_not_recorded(pulled ? pulled->report : pulled.error().done, {}, told);
    if (!pulled) {
        PullError& error = pulled.error();
        name_stash_entries(target->top, error.done, query_limit);
        if (args.json) std::cout << event_json(failure_event(*target, error)) << std::endl;
        return report_failure(error, context_of(*target, error));
    }
    if (args.json) {
        Event e = success_event(*target, *pulled, was_well);
        // Conflict markers left for the person are a conflict, as the exit
        // status says, however much arrived with them.
        if (pulled->report.waits_for_person()) e.outcome = "conflict";
        std::cout << event_json(e) << std::endl;
    } else if (!args.quiet || pulled->report.waits_for_person()) {
        std::cout << describe_summary(*pulled, target->branch) << '\n';
        if (!args.quiet)
            for (const auto& line : describe_arrivals(*pulled)) std::cout << "    " << line << '\n';
        std::cout.flush();
    }
    for (const auto& note : describe_kept(pulled->report)) std::cerr << "note: " << note << '\n';
    // On a shared branch, a commit of kiv's that waits to go goes now.
    push_after_pull(*target, args.json, args.quiet);
    // Conflict markers in a file wait for the person as a stopped rebase does.
    return pulled->report.waits_for_person() ? exit_waiting : exit_ok;
}

namespace {

// When any worktree's pull was last tried, as status shows a time.
std::optional<std::string> newest_attempt(const WorktreeRecords& records, sys_seconds now) {
    std::optional<sys_seconds> newest;
    for (const auto& [key, record] : records)
        if (record.last_attempt_ts)
            if (const auto t = parse_rfc3339(*record.last_attempt_ts); t && (!newest || *t > *newest)) newest = t;
    if (!newest) return std::nullopt;
    return time_shown(format_timestamp(*newest), now);
}

}  // namespace

int run_status(const StatusArgs& args) {
    std::optional<fs::path> top;
    if (args.dir) {
        auto found = find_worktree_top(*args.dir, query_limit);
        if (!found) return report_failure(found.error(), {*args.dir, "", std::nullopt});
        top = std::move(*found);
    }
    const LoadedSyncSettings loaded = inspect_sync_settings();
    const WorktreeRecords records = load_worktree_records();
    if (args.json && top) return print_worktree_json(*top, records);
    if (args.json) return print_status_json(loaded, records);
    const sys_seconds now = now_seconds();
    if (top) {
        const auto it = records.find(worktree_key(*top));
        print_worktree_detail(*top, it == records.end() ? WorktreeRecord{} : it->second, args.verbose, now);
    } else if (records.empty()) {
        std::cout << "no worktree pulled yet\n";
    } else {
        for (const auto& [key, record] : records) print_worktree_line(key, record, now);
    }
    std::cout << service_status_line(service_state(), newest_attempt(records, now)) << '\n';
    std::cout << "settings file: " << path_shown(loaded.path);
    if (loaded.file != SettingsFileState::Usable) std::cout << " (" << file_note(loaded) << ")";
    std::cout << '\n';
    return exit_ok;
}

int run_restore(const RestoreArgs& args) {
    const auto top = find_worktree_top(args.dir, query_limit);
    if (!top) return report_failure(top.error(), {args.dir, "", std::nullopt});
    // Without an entry the command only lists, and changes nothing in the worktree.
    if (!args.entry) {
        const auto entries = set_aside_entries(*top, query_limit);
        if (!entries) return report_failure(entries.error(), {*top, "", std::nullopt});
        if (entries->empty()) {
            std::cout << "kiv set nothing aside in " << path_shown(*top) << '\n';
            return exit_ok;
        }
        const sys_seconds now = now_seconds();
        for (const auto& e : *entries) print_entry(e, now);
        std::cout << "'kiv restore stash@{N}' brings one back\n";
        return exit_ok;
    }
    // The stash apply of a large worktree may take as long as a pull's.
    const auto restored = restore_set_aside(*top, *args.entry, person_pull_options().command_limit);
    if (!restored) return report_failure(restored.error(), {*top, "", std::nullopt});
    for (const auto& line : describe_restore(*restored)) std::cout << line << '\n';
    // Conflict markers wait for the person, as after a pull.
    return restored->conflicted.empty() ? exit_ok : exit_waiting;
}

int run_undo(const UndoArgs& args) {
    const auto top = find_worktree_top(args.dir, query_limit);
    if (!top) return report_failure(top.error(), {args.dir, "", std::nullopt});
    // A revert's push and a restore may take as long as a pull's.
    const auto undone = undo_last(*top, person_pull_options().command_limit);
    if (!undone) {
        std::cerr << "kiv: error: " << shown_text(undone.error().message) << '\n';
        switch (undone.error().kind) {
            case UndoError::Kind::NothingToUndo:
            case UndoError::Kind::Crossed: return exit_usage;
            case UndoError::Kind::Busy:
            case UndoError::Kind::GitFailed: return exit_failed;
        }
        return exit_failed;
    }
    for (const auto& line : describe_undo(*undone)) std::cout << shown_text(line) << '\n';
    // A push taken back is published by its revert: until origin holds it,
    // the undo is not done.
    if (undone->not_pushed) return exit_failed;
    return undone->restored && !undone->restored->conflicted.empty() ? exit_waiting : exit_ok;
}

// kiv add DIR, kiv remove DIR: the list 'kiv watch --all' keeps in step,
// each worktree by its top's canonical path, so that a link or a subfolder
// names the same one once.
int run_add(const AddArgs& args) {
    const auto top = find_worktree_top(args.dir, query_limit);
    std::error_code ec;
    std::filesystem::path canonical;
    if (top) canonical = std::filesystem::canonical(*top, ec);
    if (!args.remove && !top) return report_failure(top.error(), {args.dir, "", std::nullopt});
    // A worktree that was moved or deleted is dropped by the path it had.
    if (!top || ec) canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(args.dir, ec), ec);
    if (ec) {
        std::cerr << "kiv: error: cannot resolve " << path_shown(args.dir) << ": " << ec.message() << '\n';
        return exit_usage;
    }
    const auto changed = args.remove ? remove_added_worktree(canonical) : add_worktree(canonical);
    if (!changed) {
        std::cerr << "kiv: error: cannot save the list of worktrees in " << path_shown(settings_path()) << ": "
                  << changed.error().message() << '\n';
        return exit_failed;
    }
    if (args.remove)
        std::cout << (*changed ? "removed " : "not in the list: ") << path_shown(canonical)
                  << (*changed ? "; 'kiv watch --all' no longer keeps it in step\n" : "\n");
    else
        std::cout << (*changed ? "added " : "already added: ") << path_shown(canonical)
                  << "; 'kiv watch --all' keeps it in step\n";
    return exit_ok;
}

}  // namespace kiv::cli
