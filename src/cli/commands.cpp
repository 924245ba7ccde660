#include "cli/commands.hpp"

#include <charconv>
#include <iostream>

#include <kiv/settings_store/settings_json.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/timestamp.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/text.hpp>

namespace kiv::cli {
namespace {

using std::chrono::sys_seconds;
namespace fs = std::filesystem;

std::string file_note(const LoadedSyncSettings& loaded) {
    switch (loaded.file) {
        case SettingsFileState::Missing: return "no file yet; showing the defaults";
        case SettingsFileState::NoRecord: return "no sync record yet; showing the defaults";
        case SettingsFileState::Unusable: return "unusable (" + loaded.problem + "); showing the defaults";
        case SettingsFileState::Usable: break;
    }
    return {};
}

// When the watch looks next, as its own schedule has it.
std::string next_attempt(const WorktreeRecord& r, sys_seconds now) {
    const auto last = r.last_attempt_ts ? parse_rfc3339(*r.last_attempt_ts) : std::nullopt;
    if (r.state == WorktreeState::Ok && !r.next_retry_after_ts) return "at the watch's next tick";
    const NextPull next = next_pull_time(r, last, now, std::chrono::seconds(0));
    return time_shown(format_timestamp(next.at), now);
}

std::string last_success(const WorktreeRecord& r, sys_seconds now) {
    if (!r.last_success_ts) return "none yet";
    std::string text = time_shown(*r.last_success_ts, now);
    if (r.last_arrived)
        text += *r.last_arrived == 0 ? ", nothing new"
                                     : ", " + std::to_string(*r.last_arrived) +
                                           (*r.last_arrived == 1 ? " commit arrived" : " commits arrived");
    return text;
}

void print_worktree_line(const std::string& key, const WorktreeRecord& r, sys_seconds now) {
    std::cout << shown_name(key) << ": " << describe_state(r) << "; last pull: " << last_success(r, now);
    if (r.state == WorktreeState::Retrying || r.state == WorktreeState::Failing)
        std::cout << "; next attempt " << next_attempt(r, now);
    std::cout << '\n';
}

void print_worktree_detail(const fs::path& top, const WorktreeRecord& r, bool verbose, sys_seconds now) {
    std::cout << "worktree:      " << path_shown(top) << '\n'
              << "state:         " << describe_state(r) << '\n'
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
        std::cout << "what now:      finish it, or stop it ('--continue' or '--abort'); kiv pulls again"
                     " when origin moves on, or when you run 'kiv pull'\n";
    else
        std::cout << "next attempt:  " << next_attempt(r, now) << '\n';
    const auto entries = kiv_stash_entries(top, query_limit);
    if (entries && !entries->empty()) {
        std::cout << "set aside:     ";
        for (std::size_t i = 0; i < entries->size(); ++i)
            std::cout << (i == 0 ? "" : "               ") << (*entries)[i].name << "  "
                      << (*entries)[i].message << '\n';
        std::cout << "               'git stash pop stash@{N}' brings one back\n";
    }
}

int print_status_json(const LoadedSyncSettings& loaded, const WorktreeRecords& records) {
    // The stored record as it is, and each worktree's own record beside it.
    nlohmann::ordered_json out = sync_settings_to_json(loaded.record);
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [key, record] : records) all[key] = worktree_record_to_json(record);
    out["worktrees"] = std::move(all);
    std::cout << out.dump(2) << '\n';
    if (loaded.file != SettingsFileState::Usable)
        std::cerr << "kiv: " << path_shown(loaded.path) << ": " << file_note(loaded) << '\n';
    return exit_ok;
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
        case 'd': unit = std::chrono::days(1); break;
        default: return std::nullopt;
    }
    const auto interval = std::chrono::seconds(n) * unit.count();
    if (interval > std::chrono::days(30)) return std::nullopt;
    return interval;
}

int run_pull(const PullArgs& args) {
    // No question about origin here: the pull asks origin first, and says
    // so when there is none.
    const auto target = prepare_pull(args.dir, args.branch, query_limit, args.force);
    if (!target)
        return report_failure(target.error(), {args.dir, args.branch.value_or(""), std::nullopt});
    const auto records = load_worktree_records();
    const auto before = records.find(worktree_key(target->top));
    const bool was_well = before == records.end() || before->second.state == WorktreeState::Ok;
    PullOptions options = person_pull_options();
    options.skip_when_up_to_date = !args.force;
    auto pulled = pull_target(*target, options);
    if (!pulled) {
        PullError& error = pulled.error();
        name_stash_entries(target->top, error.done, query_limit);
        if (args.json) std::cout << event_json(failure_event(*target, error)) << std::endl;
        return report_failure(error, context_of(*target, error));
    }
    if (args.json)
        std::cout << event_json(success_event(*target, *pulled, was_well)) << std::endl;
    else
        std::cout << describe_summary(*pulled, target->branch) << std::endl;
    for (const auto& note : describe_kept(pulled->report)) std::cerr << "note: " << note << '\n';
    // Conflict markers in a file wait for the person as a stopped rebase does.
    return pulled->report.conflicted.empty() ? exit_ok : exit_waiting;
}

int run_status(const StatusArgs& args) {
    std::optional<fs::path> top;
    if (args.dir) {
        auto found = find_worktree_top(*args.dir, query_limit);
        if (!found) return report_failure(found.error(), {*args.dir, "", std::nullopt});
        top = std::move(*found);
    }
    const LoadedSyncSettings loaded = inspect_sync_settings();
    const WorktreeRecords records = load_worktree_records();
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
    std::cout << "settings file: " << path_shown(loaded.path);
    if (loaded.file != SettingsFileState::Usable) std::cout << " (" << file_note(loaded) << ")";
    std::cout << '\n';
    return exit_ok;
}

}  // namespace kiv::cli
