#include "cli/commands.hpp"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <kiv/settings_store/settings_json.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/sync.hpp>
#include <kiv/sync/timestamp.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/text.hpp>

#include "cli/signals.hpp"

namespace kiv::cli {
namespace {

using std::chrono::sys_seconds;
namespace fs = std::filesystem;

// The read-only questions before a pull are quick; a git that takes longer
// than this over them is stuck.
constexpr std::chrono::seconds query_limit{30};

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string local_time(sys_seconds t) {
    const std::time_t c = std::chrono::system_clock::to_time_t(t);
    std::ostringstream out;
    out << std::put_time(std::localtime(&c), "%Y-%m-%d %H:%M:%S");
    return out.str();
}

std::string path_shown(const fs::path& p) { return quote_text(lossy_utf8(p.string())); }

// "kiv: error: <what happened>", git's own lines indented below it, then
// hints, as git prints its own; each line after `prefix` (the watch's time).
void print_message(const PersonMessage& m, std::string_view prefix) {
    std::cerr << prefix << "kiv: error: " << m.headline << '\n';
    for (const auto& line : m.details) std::cerr << prefix << "    " << line << '\n';
    for (const auto& hint : m.hints) std::cerr << prefix << "hint: " << hint << '\n';
}

bool is_bad_input(PullError::Kind kind) {
    using enum PullError::Kind;
    return kind == InvalidBranch || kind == NotAWorktree || kind == NotWorktreeTop ||
           kind == DetachedHead || kind == NoOrigin;
}

bool waits_for_person(PullError::Kind kind) {
    using enum PullError::Kind;
    return kind == Conflict || kind == OperationUnderWay || kind == WaitingForPerson;
}

int exit_status(PullError::Kind kind) {
    if (is_bad_input(kind)) return exit_usage;
    return waits_for_person(kind) ? exit_waiting : exit_failed;
}

// What a failure is told with: origin's address only where it helps.
PullContext context_of(const PullTarget& target, const PullError& error) {
    PullContext context{target.top, target.branch, std::nullopt};
    if (error.kind == PullError::Kind::RemoteMissing) context.origin_url = origin_url(target.top, query_limit);
    return context;
}

// Prints why a pull (or the questions before it) failed; returns the exit status.
int report_failure(const PullError& error, const PullContext& context, std::string_view prefix) {
    print_message(describe_failure(error, context), prefix);
    return exit_status(error.kind);
}

// The target, or the exit status once the reason is printed.
std::expected<PullTarget, int> prepare(const PullArgs& args, std::string_view prefix) {
    // No question about origin here: the pull asks origin first, and says
    // so when there is none.
    auto target = prepare_pull(args.dir, args.branch, query_limit, args.force);
    if (target) return std::move(*target);
    return std::unexpected(
        report_failure(target.error(), {args.dir, args.branch.value_or(""), std::nullopt}, prefix));
}

std::string summary_text(const PullSummary& summary, std::string_view branch) {
    const std::string from = "origin/" + std::string(branch);
    std::string text;
    if (!summary.commits_arrived) {
        text = "pulled " + from;
    } else if (*summary.commits_arrived == 0) {
        text = "up to date with " + from;
    } else {
        text = plural(*summary.commits_arrived, "commit", "commits") + " arrived from " + from;
    }
    if (summary.report.restored) {
        text += "; your changes are back in place";
    } else if (!summary.report.left_in_stash.empty()) {
        text += "; your changes to files that also arrived stay in the stash: 'git stash pop' brings"
                " them back";
    } else if (summary.stash_entries > 0 && !summary.stashed_files) {
        text += "; changes set aside in the stash, see 'git stash list'";
    } else if (summary.stash_entries > 0) {
        text += "; " + plural(*summary.stashed_files, "changed file", "changed files") +
                " set aside in the stash, see 'git stash list'";
    }
    return text;
}

// A pull as the command makes it: it keeps the person's work where it is,
// and its worktree's own record.
PullOptions command_options(bool force) {
    PullOptions options;
    options.skip_when_up_to_date = !force;
    options.keep_work_in_place = true;
    options.record_worktree = true;
    return options;
}

// One pull of a prepared target; prints the outcome, each line after its
// stream's prefix, and returns the status.
int pull_once(const PullTarget& target, std::string_view out_prefix, std::string_view err_prefix,
              bool quiet, bool force = false) {
    const auto pulled = pull_target(target, command_options(force));
    if (!pulled)
        return report_failure(pulled.error(), context_of(target, pulled.error()), err_prefix);
    if (!quiet) std::cout << out_prefix << summary_text(*pulled, target.branch) << std::endl;
    for (const auto& note : describe_kept(pulled->report)) std::cerr << err_prefix << "note: " << note << '\n';
    return exit_ok;
}

// "2026-12-17 06:12:03 (3 min ago)", or the stored text itself when it is no time.
std::string time_shown(const std::string& text, sys_seconds now, bool future) {
    const auto t = parse_rfc3339(text);
    if (!t) return quote_text(text);
    std::string shown = local_time(*t) + " (";
    if (future && *t <= now) return shown + "due)";
    const std::string span = span_text(*t - now);
    return shown + (*t > now ? "in " + span : span + " ago") + ")";
}

std::string file_note(const LoadedSyncSettings& loaded) {
    switch (loaded.file) {
        case SettingsFileState::Missing: return "no file yet; showing the defaults";
        case SettingsFileState::NoRecord: return "no sync record yet; showing the defaults";
        case SettingsFileState::Unusable: return "unusable (" + loaded.problem + "); showing the defaults";
        case SettingsFileState::Usable: break;
    }
    return {};
}

}  // namespace

std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    std::uint32_t n = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc{} || stop != end || n == 0) return std::nullopt;
    std::chrono::seconds unit{0};
    switch (text.back()) {
        case 's': unit = std::chrono::seconds(1); break;
        case 'm': unit = std::chrono::minutes(1); break;
        case 'h': unit = std::chrono::hours(1); break;
        default: return std::nullopt;
    }
    const auto interval = n * unit;
    if (interval > std::chrono::days(30)) return std::nullopt;
    return interval;
}

int run_pull(const PullArgs& args) {
    const auto target = prepare(args, "");
    if (!target) return target.error();
    return pull_once(*target, "", "", false, args.force);
}

int run_status(const StatusArgs& args) {
    std::optional<fs::path> top;
    if (args.dir) {
        auto found = find_worktree_top(*args.dir, query_limit);
        if (!found) return report_failure(found.error(), {*args.dir, "", std::nullopt}, "");
        top = std::move(*found);
    }
    const LoadedSyncSettings loaded = inspect_sync_settings();
    const fs::path& file = loaded.path;
    const SyncSettings& r = loaded.record;
    if (args.json) {
        std::cout << sync_settings_to_json(r).dump(2) << '\n';
        if (loaded.file != SettingsFileState::Usable)
            std::cerr << "kiv: " << path_shown(file) << ": " << file_note(loaded) << '\n';
        return exit_ok;
    }
    const sys_seconds now = now_seconds();
    std::cout << "state:                " << to_text(r.state) << '\n'
              << "consecutive failures: " << r.consecutive_failures << '\n'
              << "last failure:         "
              << (r.last_failure_ts ? time_shown(*r.last_failure_ts, now, false) : "none") << '\n';
    if (r.last_failure_reason) {
        const std::string& reason = *r.last_failure_reason;
        const std::size_t first_end = reason.find('\n');
        if (args.verbose || first_end == std::string::npos) {
            std::cout << "reason:               " << quote_text(reason) << '\n';
        } else {
            std::cout << "reason:               " << quote_text(reason.substr(0, first_end))
                      << " (--verbose for all of it)\n";
        }
    }
    std::cout << "next retry:           "
              << (r.next_retry_after_ts ? time_shown(*r.next_retry_after_ts, now, true) : "none") << '\n'
              << "recovered aborts:     " << r.recovered_aborts << '\n'
              << "settings file:        " << path_shown(file);
    if (loaded.file != SettingsFileState::Usable) std::cout << " (" << file_note(loaded) << ")";
    std::cout << '\n';
    if (top) {
        std::cout << "worktree:             " << path_shown(*top) << '\n'
                  << "rebase:               "
                  << (rebase_in_progress(*top)
                          ? "stopped here; resolve it and 'git rebase --continue', or the next"
                            " pull aborts it and keeps your changes in the stash"
                          : "none under way")
                  << '\n';
    }
    return exit_ok;
}

namespace {

std::string wait_reason_text(const WatchDecision& d, const WorktreeRecord& record) {
    const sys_seconds now = now_seconds();
    const std::string when = local_time(d.until) + " (in " + span_text(d.until - now) + ")";
    if (d.reason == WaitReason::Failing)
        return "origin says the repository does not exist; trying once a day, next at " + when;
    return "after " + plural(record.consecutive_failures, "failure", "failures") +
           " in a row, the next pull is at " + when;
}

// One watch of one worktree: what it has said already, so each wait is
// announced once, and when it last attempted a pull.
struct Watch {
    const WatchArgs& args;
    Requests& requests;
    std::optional<sys_seconds> last_attempt;
    bool look_now = false;
    std::string said;

    // Says `text` once for as long as it stays the same.
    void say_once(const std::string& text) {
        if (text == said) return;
        said = text;
        std::cerr << local_time(now_seconds()) << " " << text << std::endl;
    }

    // Waits until `until` or a request; false when asked to stop.
    bool sleep_until(sys_seconds until) {
        const Request r = requests.wait_until(until);
        if (r == Request::SyncNow) look_now = true;
        return r != Request::Stop;
    }

    WatchInputs inputs(const WorktreeRecord& record) const {
        WatchInputs in{.record = record, .last_attempt = last_attempt, .now = now_seconds()};
        in.interval = args.interval;
        in.settle = args.settle;
        in.sync_now = look_now;
        return in;
    }

    // The rest of a pull that found something new, once edits have settled.
    void finish(Pull& pull, const PullTarget& target, const std::string& prefix) {
        while (!pull.finished()) {
            const auto step = pull.next();
            if (!step) {
                const PullContext context = context_of(target, step.error());
                if (waits_for_person(step.error().kind)) {
                    const auto m = describe_failure(step.error(), context);
                    say_once("waiting for you: " + m.headline);
                    for (const auto& hint : m.hints) std::cerr << prefix << "hint: " << hint << '\n';
                    std::cerr << prefix
                              << "hint: kiv pulls again when origin moves on, or when you run 'kiv pull'"
                              << std::endl;
                } else {
                    report_failure(step.error(), context, prefix);
                }
                return;
            }
        }
        said.clear();
        PullSummary summary;
        summary.report = pull.report();
        summary.commits_arrived = summary.report.arrived;
        if (!args.quiet) std::cout << prefix << summary_text(summary, target.branch) << std::endl;
        for (const auto& note : describe_kept(summary.report)) std::cerr << prefix << "note: " << note << '\n';
    }

    // One look at the worktree and, when something arrived and edits have
    // settled, the pull. Returns when the next decision is due.
    void tick(const WorktreeRecord& record) {
        // Whatever git runs now, a first stop lets it finish, and says so.
        requests.pulling(true);
        struct Idle {
            Requests& r;
            ~Idle() { r.pulling(false); }
        } idle{requests};
        look_now = false;
        last_attempt = now_seconds();
        const std::string prefix = local_time(*last_attempt) + " ";
        auto target = prepare_pull(args.pull.dir, args.pull.branch, query_limit, false);
        if (!target) {
            report_failure(target.error(), {args.pull.dir, args.pull.branch.value_or(""), std::nullopt}, prefix);
            return;
        }
        PullOptions options = command_options(false);
        options.wait_for_person = true;
        options.count_arrived = true;
        options.head_branch = target->head_branch;
        auto pull = Pull::start({target->top, target->branch, options});
        std::expected<PullStep, PullError> looked = pull ? pull->next() : std::unexpected(pull.error());
        if (!looked) {
            const PullContext context = context_of(*target, looked.error());
            if (waits_for_person(looked.error().kind))
                say_once("waiting for you: " + describe_failure(looked.error(), context).headline);
            else
                report_failure(looked.error(), context, prefix);
            return;
        }
        if (pull->finished()) return;  // nothing arrived
        WatchInputs in = inputs(record);
        in.arrived = true;
        if (const auto newest = newest_change(target->top, query_limit)) in.newest_edit = *newest;
        const WatchDecision d = decide_watch(in);
        if (d.action == WatchAction::WaitForEdits) {
            say_once("waiting for edits to settle in " + path_shown(target->top));
            pull = std::unexpected(PullError{});  // let go of the worktree meanwhile
            requests.pulling(false);
            if (sleep_until(d.until)) look_now = true;
            return;
        }
        finish(*pull, *target, prefix);
    }
};

}  // namespace

int run_watch(const WatchArgs& args) {
    // Bad input stops the watch before it starts; later, a worktree that
    // cannot be pulled for a while (the person's own rebase) is only reported.
    const auto first = prepare_pull(args.pull.dir, args.pull.branch, query_limit);
    if (!first && is_bad_input(first.error().kind))
        return report_failure(first.error(), {args.pull.dir, args.pull.branch.value_or(""), std::nullopt}, "");
    const std::string key = first ? worktree_key(first->top) : std::string();
    Watch watch{args, Requests::install(), std::nullopt, false, {}};
    while (!watch.requests.stop_requested()) {
        const auto records = load_worktree_records();
        const auto it = records.find(key);
        const WorktreeRecord record = it == records.end() ? WorktreeRecord{} : it->second;
        const WatchDecision d = decide_watch(watch.inputs(record));
        if (d.action == WatchAction::Wait) {
            if (d.reason != WaitReason::Interval)
                watch.say_once(wait_reason_text(d, record));
            if (!watch.sleep_until(d.until)) break;
            continue;
        }
        watch.tick(record);
    }
    return exit_ok;
}

}  // namespace kiv::cli
