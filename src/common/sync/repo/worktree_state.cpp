/*
 * Tells which git operation has left its state in a git directory, and keeps a small text mark
 * there by which a rebase kiv started can be told from one the person started. The state is read
 * from which files and folders exist; no git command is run. A mark goes out through
 * write_rebase_mark and comes back through read_rebase_mark, and is_marked_rebase then holds it
 * against the folder rebase_state_dir finds. Nothing is cached, so each call sees the directory as
 * it is at that moment.
 */
#include "sync/repo/worktree_state.hpp"
#include "sync/repo/own_file.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view mark_name = "kiv-rebase";

// A path that cannot be looked at counts as absent, since the error is dropped and nothing is
// thrown.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// An empty file gives nothing, while a file that starts with a newline gives an empty line. One
// trailing '\r' is cut, so a CRLF file compares equal to an LF one.
std::optional<std::string> first_line_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::int64_t to_ticks(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The whole text must be one number in range: "", "12x" and an overflowing value all give nothing.
// Where the clock ticks coarser than a nanosecond the cast cuts the rest, which loses nothing for
// a value that to_ticks wrote.
std::optional<TimePoint> from_ticks(std::string_view text) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n)));
}

}  // namespace

std::optional<fs::path> rebase_state_dir(const GitDirs& dirs) {
    for (const char* name : {"rebase-merge", "rebase-apply"})
        if (present(dirs.git_dir / name)) return dirs.git_dir / name;
    return std::nullopt;
}

// The order decides when several states stand at once. Am comes before Rebase because
// rebase_state_dir accepts any rebase-apply folder. CHERRY_PICK_HEAD and REVERT_HEAD come before
// the sequencer folder, so a series stopped at one commit is named by its kind, and Sequencer is
// left for when neither head file is there.
Operation operation_under_way(const GitDirs& dirs) {
    const fs::path& g = dirs.git_dir;
    // git am keeps its state in rebase-apply too, marked by "applying".
    if (present(g / "rebase-apply" / "applying")) return Operation::Am;
    if (rebase_state_dir(dirs)) return Operation::Rebase;
    if (present(g / "MERGE_HEAD")) return Operation::Merge;
    if (present(g / "CHERRY_PICK_HEAD")) return Operation::CherryPick;
    if (present(g / "REVERT_HEAD")) return Operation::Revert;
    if (present(g / "sequencer")) return Operation::Sequencer;
    if (present(g / "BISECT_START")) return Operation::Bisect;
    return Operation::None;
}

std::string operation_message(Operation op, std::string_view shown_dir) {
    const std::string in = std::string(" is under way in ") + std::string(shown_dir) + ": ";
    switch (op) {
        case Operation::Rebase:
            return "a rebase that kiv did not start" + in +
                   "finish it with 'git rebase --continue' or stop it with 'git rebase --abort'";
        case Operation::Am:
            return "'git am'" + in + "finish it with 'git am --continue' or stop it with 'git am --abort'";
        case Operation::Merge:
            return "a merge" + in + "finish it with 'git commit' or stop it with 'git merge --abort'";
        case Operation::CherryPick:
            return "a cherry-pick" + in +
                   "finish it with 'git cherry-pick --continue' or stop it with 'git cherry-pick --abort'";
        case Operation::Revert:
            return "a revert" + in +
                   "finish it with 'git revert --continue' or stop it with 'git revert --abort'";
        case Operation::Sequencer:
            return "a cherry-pick or revert of several commits" + in +
                   "finish it with '--continue' or stop it with '--abort' (git cherry-pick or git revert)";
        case Operation::Bisect:
            return "a bisect" + in + "end it with 'git bisect reset'";
        case Operation::None: break;
    }
    return {};
}

std::optional<RebaseMark> read_rebase_mark(const GitDirs& dirs) {
    const auto text = read_own_file(dirs.git_dir / mark_name);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    RebaseMark mark;
    bool has_start = false;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space splits, so a value may hold more of them. A line without a space is
        // all key with an empty value, and an unknown key is skipped.
        const std::size_t space = line.find(' ');
        const std::string_view key = std::string_view(line).substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "head-name") mark.head_name = value;
        else if (key == "orig") mark.orig = value;
        else if (key == "kept") mark.kept = value;
        else if (key == "stopped") mark.stopped = from_ticks(value);
        else if (key == "started") {
            const auto t = from_ticks(value);
            has_start = t.has_value();
            if (t) mark.started = *t;
        }
    }
    // A mark that lost its start (a save cut short) could match any rebase.
    if (!has_start || mark.head_name.empty()) return std::nullopt;
    return mark;
}

bool write_rebase_mark(const GitDirs& dirs, const RebaseMark& mark) {
    std::ostringstream text;
    text << "head-name " << mark.head_name << '\n'
         << "orig " << mark.orig << '\n'
         << "started " << to_ticks(mark.started) << '\n';
    // An unset field gets no line at all, so reading the mark back leaves it unset too.
    if (mark.stopped) text << "stopped " << to_ticks(*mark.stopped) << '\n';
    if (mark.kept) text << "kept " << *mark.kept << '\n';
    // Written aside and renamed, so a reader never sees half a mark.
    return write_own_file(dirs.git_dir / mark_name, text.str()).has_value();
}

// A mark that is already gone is no error, and a failed removal is not reported.
void remove_rebase_mark(const GitDirs& dirs) {
    std::error_code ec;
    fs::remove(dirs.git_dir / mark_name, ec);
}

// Each check can only rule the rebase out: a head-name or orig-head that cannot be read, or a mark
// with an empty orig, passes on to the next one.
bool is_marked_rebase(const fs::path& state_dir, const RebaseMark& mark) {
    if (const auto head_name = first_line_of(state_dir / "head-name"); head_name && *head_name != mark.head_name)
        return false;
    if (const auto orig = first_line_of(state_dir / "orig-head");
        orig && !mark.orig.empty() && *orig != mark.orig)
        return false;
    // A rebase the person started after finishing ours, on the same branch
    // and commit, still shows by when its folder was made.
    const auto created = file_created_at(state_dir);
    // Without a creation time, the names and commits compared above decide alone.
    if (!created) return true;
    // Both ends count as inside. With started 100 and stopped 200, a folder made at 100 or 200
    // matches and one made at 201 does not; without stopped there is no upper end.
    return *created >= mark.started && (!mark.stopped || *created <= *mark.stopped);
}

// Looks only at whether the three files exist, not at what they hold; one missing is enough.
bool rebase_state_broken(const fs::path& state_dir) {
    for (const char* name : {"head-name", "onto", "orig-head"})
        if (!present(state_dir / name)) return true;
    return false;
}

}  // namespace kiv::detail
