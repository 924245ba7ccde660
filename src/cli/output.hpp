// How the kiv command speaks: times for a person, failures as the library
// words them ("kiv: error: ..." with git's lines and hints), exit statuses,
// and events as one JSON object a line for scripts. Called on the main
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/describe.hpp>
#include <kiv/sync/failure_rules.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree.hpp>

namespace kiv::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_waiting = 3;

/// The read-only questions before a pull are quick; a git that takes longer
/// than this over them is stuck.
inline constexpr std::chrono::seconds query_limit{30};

[[nodiscard]] std::chrono::sys_seconds now_seconds();
/// "2026-12-17 06:12:03", local time.
[[nodiscard]] std::string local_time(std::chrono::sys_seconds t);
/// "2026-12-17 06:12:03 (3 min ago)" or "(in 3 min)"; a stored text that is
/// no time is shown as it is.
[[nodiscard]] std::string time_shown(const std::string& text, std::chrono::sys_seconds now);
[[nodiscard]] std::string path_shown(const std::filesystem::path& p);
/// What starts each line a watch says: the local time when the line is
/// said, but nothing when the journal takes the lines (a user service),
/// which stamps them itself. A pull's lines start with nothing.
struct LinePrefix {
    bool stamped = false;
};
std::ostream& operator<<(std::ostream& out, LinePrefix prefix);

/// How much a line on standard error matters, for the journal.
enum class Priority { Error = 3, Warning = 4, Notice = 5 };
/// The priority as sd-daemon(3)'s "<3>" when standard error is the
/// journal, else nothing.
[[nodiscard]] std::string_view level(Priority priority);

/// "1 file", "3 files".
[[nodiscard]] std::string plural(std::uint64_t n, std::string_view one, std::string_view many);

/// 1 failed, 2 bad input, 3 waiting for the person.
[[nodiscard]] int exit_status(PullError::Kind kind);

/// What a failure is told with: origin's address where it helps, and who
/// pulled.
[[nodiscard]] PullContext context_of(const PullTarget& target, const PullError& error,
                                     Puller puller = Puller::Person);
/// "kiv: error: ...", git's lines indented below, then "hint:" lines; each
/// line after `prefix` (a watch's time).
void print_message(const PersonMessage& m, LinePrefix prefix);
/// Prints the failure; returns the exit status.
int report_failure(const PullError& error, const PullContext& context, LinePrefix prefix = {});

/// Says, once for each `told`, that the pull's outcome could not be
/// recorded: kiv status and the watch's schedule will not know of it.
void warn_not_recorded(const PullReport& report, LinePrefix prefix, bool& told);

/// What happened to a worktree, for scripts and --exec.
struct Event {
    /// "arrived", "up-to-date", "recovered", "conflict", "waiting", "failed";
    /// for a shared branch also "committed", "pushed", "held-back",
    /// "push-refused", "share-waits" (kiv's commits wait, and on what) and
    /// "open-in-editor" (a file waits for its editor to close it).
    std::string outcome;
    std::filesystem::path worktree;
    std::string branch;
    std::optional<std::uint64_t> commits_arrived;
    /// The stash entry kiv left the person's work in ("stash@{0}"), and its
    /// files, whenever something was set aside and is not back.
    std::optional<std::string> stash_entry;
    std::vector<std::string> stash_files;
    /// The subjects of the newest commits that arrived, and the files they
    /// changed.
    std::vector<std::string> subjects;
    std::vector<std::string> files;
    /// The commit kiv made or pushed.
    std::optional<std::string> commit;
    /// What the person can do, as the text says it.
    std::vector<std::string> hints;
    /// For a failure or a wait, what happened, in words.
    std::optional<std::string> reason;
    /// The line a person reads.
    std::string message;
    /// For "conflict": each file where this machine's lines and another
    /// machine's collide, with both machines and their times; for
    /// "resolved", the files settled (their machines when known).
    std::vector<MachineConflict> conflicts = {};
    /// For "open-in-editor": since when the watch has seen the file open.
    std::optional<std::chrono::sys_seconds> since = std::nullopt;
};

/// The event of a pull that succeeded; `was_well` tells a recovery apart.
[[nodiscard]] Event success_event(const PullTarget& target, const PullSummary& summary, bool was_well);
/// The event of a look that found nothing new after `failures` failures
/// in a row: the worktree is in step again ("recovered").
[[nodiscard]] Event recovered_event(const PullTarget& target, std::uint32_t failures);
/// The event of a pull that failed or waits for the person.
[[nodiscard]] Event failure_event(const PullTarget& target, const PullError& error,
                                  Puller puller = Puller::Person);
/// The event as one line of JSON.
[[nodiscard]] std::string event_json(const Event& event);
/// What a person's --exec command is told of the event, in its environment:
/// KIV_EVENT, KIV_WORKTREE, KIV_BRANCH, KIV_MESSAGE, and the entry, its
/// files and the hints when there are any (lists a line each, as a shell
/// reads them with `while read`).
[[nodiscard]] GitEnvironment exec_environment(const Event& event);

}  // namespace kiv::cli
