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

// Prints why a pull (or the questions before it) failed; returns the exit status.
int report_failure(const PullError& error, const PullContext& context, std::string_view prefix) {
    print_message(describe_failure(error, context), prefix);
    return is_bad_input(error.kind) ? exit_usage : exit_failed;
}

// The target, or the exit status once the reason is printed.
std::expected<PullTarget, int> prepare(const PullArgs& args, std::string_view prefix) {
    auto target = prepare_pull(args.dir, args.branch, query_limit);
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
    if (summary.stash_entries > 0 && !summary.stashed_files) {
        text += "; changes set aside in the stash, see 'git stash list'";
    } else if (summary.stash_entries > 0) {
        text += "; " + plural(*summary.stashed_files, "changed file", "changed files") +
                " set aside in the stash, see 'git stash list'";
    }
    return text;
}

// One pull of a prepared target; prints the outcome, each line after its
// stream's prefix, and returns the status.
int pull_once(const PullTarget& target, std::string_view out_prefix, std::string_view err_prefix,
              bool quiet) {
    const auto pulled = pull_target(target);
    if (!pulled)
        return report_failure(pulled.error(), {target.top, target.branch, target.origin_url}, err_prefix);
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

// SIGINT and SIGTERM ask the watch to stop after the pull under way; a
// second one ends it at once. The handler may run on any of the process's
// threads (the runner's watchdogs among them), so the flag is a lock-free
// atomic rather than a volatile sig_atomic_t, which is safe on one thread only.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    if (stop_requested.exchange(true)) std::_Exit(130);
}

// Sleeps until `at` or a stop request, whichever comes first.
void sleep_until(sys_seconds at) {
    constexpr std::chrono::milliseconds slice{100};
    while (!stop_requested.load()) {
        const auto left = at - std::chrono::system_clock::now();
        if (left <= std::chrono::system_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(left, slice));
    }
}

std::string wait_reason_text(const NextPull& next, const SyncSettings& record, sys_seconds now) {
    const std::string when = local_time(next.at) + " (in " + span_text(next.at - now) + ")";
    if (next.reason == WaitReason::Failing)
        return "origin says the repository does not exist; trying once a day, next at " + when;
    return "after " + plural(record.consecutive_failures, "failure", "failures") +
           " in a row, the next pull is at " + when;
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
    return pull_once(*target, "", "", false);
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

int run_watch(const WatchArgs& args) {
    // Bad input stops the watch before it starts; later, a worktree that
    // cannot be pulled for a while (a person's own rebase) is only reported.
    auto first = prepare(args.pull, "");
    if (!first) return first.error();
    // The first check serves the first pull when that runs at once.
    std::optional<PullTarget> checked = std::move(*first);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    std::optional<sys_seconds> last_attempt;
    while (!stop_requested.load()) {
        const SyncSettings record = load_sync_settings();
        const sys_seconds now = now_seconds();
        const NextPull next = next_pull_time(record, last_attempt, now, args.interval);
        if (next.at > now) {
            checked.reset();  // by then the person may have switched branch
            if (next.reason != WaitReason::Interval)
                std::cerr << local_time(now) << " " << wait_reason_text(next, record, now) << std::endl;
            sleep_until(next.at);
            if (stop_requested.load()) break;
        }
        last_attempt = now_seconds();
        const std::string prefix = local_time(*last_attempt) + " ";
        if (!checked) {
            if (auto target = prepare(args.pull, prefix)) checked = std::move(*target);
        }
        if (checked) (void)pull_once(*checked, prefix, prefix, args.quiet);
        checked.reset();
    }
    return exit_ok;
}

}  // namespace kiv::cli
