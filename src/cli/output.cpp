#include "cli/output.hpp"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <kiv/settings_store/settings_json.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/text/timestamp.hpp>
#include <kiv/text/text.hpp>

#include "cli/platform.hpp"
#include "cli/whole_lines.hpp"

namespace kiv::cli {

using std::chrono::sys_seconds;
namespace fs = std::filesystem;

sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string local_time(sys_seconds t) {
    const std::tm local = local_tm(std::chrono::system_clock::to_time_t(t));
    std::ostringstream out;
    out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
    return out.str();
}

std::string time_shown(const std::string& text, sys_seconds now) {
    const auto t = parse_rfc3339(text);
    if (!t) return shown_name(text);
    if (*t == now) return local_time(*t) + " (now)";
    // The difference is negative for a past time: with now at 12:00:00 and *t at 11:57:00 it is
    // -180 s, and the comparison below picks "ago". Equal times have already returned.
    const std::string span = span_text(*t - now);
    return local_time(*t) + (*t > now ? " (in " + span + ")" : " (" + span + " ago)");
}

namespace {
// Asked at the first call and kept, so the answer stands for the rest of the run even if standard
// error is redirected later.
bool to_journal() {
    static const bool journal = stderr_is_journal();
    return journal;
}
}  // namespace

std::ostream& operator<<(std::ostream& out, LinePrefix prefix) {
    if (prefix.stamped && !to_journal()) out << local_time(now_seconds()) << ' ';
    // A watch of several worktrees names the one each line speaks of.
    if (prefix.stamped) out << thread_label();
    return out;
}

std::string_view level(Priority priority) {
    if (!to_journal()) return {};
    switch (priority) {
        case Priority::Error: return "<3>";
        case Priority::Warning: return "<4>";
        case Priority::Notice: return "<5>";
    }
    return {};
}

std::string path_shown(const fs::path& p) { return shown_path(p); }

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

int exit_status(PullError::Kind kind) {
    // Bad input is tested first, so a kind that both tests accept exits 2, not 3.
    if (is_bad_input(kind)) return exit_usage;
    return waits_for_person(kind) ? exit_waiting : exit_failed;
}

PullContext context_of(const PullTarget& target, const PullError& error, Puller puller) {
    PullContext context{target.top, target.branch, std::nullopt, puller};
    // origin's address, where what origin answered is what failed: the
    // person sees which server refused or asked for credentials.
    const bool from_origin = error.git && (error.step == PullStep::Fetch || error.step == PullStep::Look);
    if (error.kind == PullError::Kind::RemoteMissing || from_origin)
        context.origin_url = origin_url(target.top, query_limit);
    return context;
}

void print_message(const PersonMessage& m, LinePrefix prefix) {
    // Each line is an entry of its own in the journal: git's lines and the
    // hints belong to the error and carry its priority.
    const std::string_view error = level(Priority::Error);
    // Shown again: a message made outside describe_failure may carry a
    // name from origin as it is, and a line shown already stays the same.
    std::cerr << error << prefix << "kiv: error: " << shown_text(m.headline) << '\n';
    for (const auto& line : m.details) std::cerr << error << prefix << "    " << shown_text(line) << '\n';
    for (const auto& hint : m.hints) std::cerr << error << prefix << "hint: " << shown_text(hint) << '\n';
    std::cerr.flush();
}

int report_failure(const PullError& error, const PullContext& context, LinePrefix prefix) {
    print_message(describe_failure(error, context), prefix);
    return exit_status(error.kind);
}

void warn_not_recorded(const PullReport& report, LinePrefix prefix, bool& told) {
    if (!report.not_recorded || told) return;
    told = true;
    std::cerr << level(Priority::Warning) << prefix << "kiv: warning: nothing is recorded for 'kiv status' or the"
              << " watch's retries: " << shown_text(*report.not_recorded) << std::endl;
}

Event success_event(const PullTarget& target, const PullSummary& summary, bool was_well) {
    Event e;
    const bool arrived = summary.commits_arrived.value_or(1) > 0;
    e.outcome = !was_well ? "recovered" : arrived ? "arrived" : "up-to-date";
    e.worktree = target.top;
    e.branch = target.branch;
    e.commits_arrived = summary.commits_arrived;
    const PullReport& r = summary.report;
    e.stash_entry = summary.stash_name ? summary.stash_name : r.kept_before_abort_as;
    if (e.stash_entry) e.stash_files = summary.stashed_names;
    e.subjects = summary.arrived_subjects;
    e.files = summary.arrived_files;
    e.hints = describe_kept(r);
    e.message = describe_summary(summary, target.branch);
    // Two machines' lines collide in a file: the one event a script
    // that watches for conflicts needs, with the file and the machines.
    if (!r.machine_conflicts.empty()) {
        e.outcome = "conflict";
        e.conflicts = r.machine_conflicts;
    }
    return e;
}

Event recovered_event(const PullTarget& target, std::uint32_t failures) {
    Event e;
    e.outcome = "recovered";
    e.worktree = target.top;
    e.branch = target.branch;
    e.commits_arrived = 0;
    e.message = shown_name(target.branch) + " in " + path_shown(target.top) + " is up to date with origin again after " +
                plural(failures, "failure", "failures") + " in a row";
    return e;
}

Event failure_event(const PullTarget& target, const PullError& error, Puller puller) {
    Event e;
    e.outcome = failure_outcome(error.kind);
    e.worktree = target.top;
    e.branch = target.branch;
    PersonMessage m = describe_failure(error, context_of(target, error, puller));
    e.reason = m.headline;
    e.message = *e.reason;
    e.hints = std::move(m.hints);
    // The work a failed pull left set aside, and its files as the entry
    // holds them.
    const PullReport& r = error.done;
    e.stash_entry = r.stashed && !r.restored ? r.stashed_as : r.kept_before_abort_as;
    if (e.stash_entry)
        if (const auto entries = set_aside_entries(target.top, query_limit))
            for (const auto& entry : *entries)
                if (entry.name == *e.stash_entry) e.stash_files = entry.files;
    return e;
}

std::string event_json(const Event& e) {
    nlohmann::ordered_json j;
    j["time"] = format_timestamp(now_seconds());
    j["worktree"] = worktree_key(e.worktree);
    j["branch"] = e.branch;
    j["outcome"] = e.outcome;
    j["commits_arrived"] = e.commits_arrived ? nlohmann::ordered_json(*e.commits_arrived) : nullptr;
    j["stash_entry"] = e.stash_entry ? nlohmann::ordered_json(*e.stash_entry) : nullptr;
    j["stash_files"] = e.stash_files;
    j["subjects"] = e.subjects;
    j["files"] = e.files;
    j["hints"] = e.hints;
    j["reason"] = e.reason ? nlohmann::ordered_json(*e.reason) : nullptr;
    j["message"] = e.message;
    j["commit"] = e.commit ? nlohmann::ordered_json(*e.commit) : nullptr;
    if (e.since) j["since"] = format_timestamp(*e.since);
    if (!e.conflicts.empty()) {
        auto& listed = j["conflicts"] = nlohmann::ordered_json::array();
        for (const auto& c : e.conflicts)
            listed.push_back({{"file", c.path},
                              {"this_machine", c.this_machine},
                              {"this_time", c.this_time},
                              {"other_machine", c.other_machine},
                              {"other_time", c.other_time}});
    }
    // Names and subjects stay whole for scripts; what would disguise them
    // on a terminal that shows the line is written as \uNNNN.
    return json_shown(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

GitEnvironment exec_environment(const Event& e) {
    // What came from origin or the worktree is shown as a person reads it:
    // a script that prints a value cannot be steered by it, and a name
    // holding a newline stays one line of its list. The worktree is the
    // person's own path, given as it is, for the command to go to.
    GitEnvironment env{{"KIV_EVENT", e.outcome},
                       {"KIV_WORKTREE", worktree_key(e.worktree)},
                       {"KIV_BRANCH", shown_text(e.branch)},
                       {"KIV_MESSAGE", shown_text(e.message)}};
    const auto lines = [](const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += shown_text(item) + "\n";
        return text;
    };
    if (e.stash_entry) {
        env.emplace_back("KIV_STASH_ENTRY", shown_text(*e.stash_entry));
        env.emplace_back("KIV_STASH_FILES", lines(e.stash_files));
    }
    if (!e.hints.empty()) env.emplace_back("KIV_HINTS", lines(e.hints));
    // What arrived, what a commit took, or what was held back.
    if (!e.files.empty()) env.emplace_back("KIV_FILES", lines(e.files));
    if (e.commit) env.emplace_back("KIV_COMMIT", *e.commit);
    if (e.since) env.emplace_back("KIV_SINCE", format_timestamp(*e.since));
    if (!e.conflicts.empty()) {
        // A line each, in the same order: the file, and the other machine
        // whose lines collide with this one's there.
        std::vector<std::string> files, machines;
        for (const auto& c : e.conflicts) {
            files.push_back(c.path);
            machines.push_back(c.other_machine);
        }
        env.emplace_back("KIV_CONFLICT_FILES", lines(files));
        env.emplace_back("KIV_OTHER_MACHINES", lines(machines));
        env.emplace_back("KIV_THIS_MACHINE", shown_text(e.conflicts.front().this_machine));
    }
    return env;
}

}  // namespace kiv::cli
