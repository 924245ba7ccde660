#include "sync/engine/session.hpp"

#include "sync/engine/query.hpp"
#include "sync/engine/bookkeeping.hpp"

#include <charconv>
#include <system_error>
#include <thread>

#include <kiv/text/shown.hpp>
#include <kiv/sync/worktree_key.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view run_marker_name = "kiv-pull-running";

// How long a pull waits for other gits to end before it cleans up: after a
// kill, the killed git's own helpers take a moment to go; at the start of a
// pull, the git of a pull whose process was killed gets its end-of-caller
// signal and stops.
constexpr std::chrono::milliseconds after_kill_wait{1000};
constexpr std::chrono::milliseconds at_start_wait{2000};
constexpr std::chrono::milliseconds poll_interval{50};

// Ended from outside: by our time limit, or by a signal from anyone else (a
// shutdown, the out-of-memory killer). Such a git had no chance to remove
// its lock files.
bool ended_from_outside(const GitRunError& error) noexcept {
    if (std::holds_alternative<GitRunError::Timeout>(error.kind)) return true;
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    return nz != nullptr && nz->signal != 0;
}

std::optional<TimePoint> read_time(const fs::path& file) {
    const auto read = read_own_file(file);
    if (!read) return std::nullopt;
    std::string text = *read;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::int64_t ns = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

void write_time(const fs::path& file, TimePoint t) {
    (void)write_own_file(
        file, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) +
                  '\n');
}

// A file of ours, made ready to be opened by whoever opens it next (kiv or
// the git it hands the path to): what was planted under its name that is no
// regular file goes. Nothing when a folder with content is in the way.
std::optional<fs::path> own_file_in(const GitDirs& dirs, std::string_view name) {
    std::error_code ec;
    fs::path p = fs::absolute(dirs.git_dir / name, ec);
    if (ec || !clear_own_file(p)) return std::nullopt;
    return p;
}

}  // namespace

// The path as a pathspec from the worktree's top, '/' between its parts.
std::string pathspec_text(const fs::path& relative) {
    std::string text;
    for (const auto& part : relative) {
        if (!text.empty()) text += '/';
        text += path_text(part);
    }
    return text;
}

// kiv's home folder as a pathspec that leaves it out, when it lies inside the
// worktree; literal, so no character of its name is taken for a wildcard.
std::optional<std::string> own_files_pathspec(const fs::path& home, const fs::path& worktree) {
    std::error_code ec;
    const fs::path h = fs::weakly_canonical(fs::absolute(home, ec), ec);
    if (ec) return std::nullopt;
    const fs::path top = fs::weakly_canonical(fs::absolute(worktree, ec), ec);
    if (ec) return std::nullopt;
    const fs::path relative = h.lexically_relative(top);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    // The worktree itself as home: its files are "settings.json" and beside.
    if (relative == ".") return ":(exclude,top,glob)*settings.json*";
    return ":(exclude,top,literal)" + pathspec_text(relative);
}

Session::Session(const fs::path& worktree, const PullOptions& options,
                 const std::optional<fs::path>& home, bool tracked)
    : worktree_(worktree), dir_(path_text(worktree)), options_(options),
      dirs_(locate_git_dirs(worktree)), tracked_(tracked && dirs_.has_value()) {
    if (home) {
        own_files_ = own_files_pathspec(*home, worktree);
        settings_file_ = *home / "settings.json";
    }
    since_ = file_clock_now();
    if (tracked_) settle_earlier_pull();
}

Session::~Session() {
    if (!tracked_ || owed_) return;
    std::error_code ec;
    if (const auto marker = own_file(run_marker_name)) fs::remove(*marker, ec);
}

void Session::record(const std::expected<std::string, GitRunError>& result) const {
    record_pull_outcome_at(settings_file_ ? *settings_file_ : settings_path(), result);
}

void Session::count_abort() const {
    count_aborted_rebase_at(settings_file_ ? *settings_file_ : settings_path());
}

std::optional<std::string> Session::update_worktree(const std::function<void(WorktreeRecord&)>& change) const {
    const fs::path file = settings_file_ ? *settings_file_ : settings_path();
    const auto updated = update_worktree_record_at(file, worktree_key(worktree_), change);
    if (updated) return std::nullopt;
    return shown_path(file) + ": " + updated.error().message();
}

std::expected<std::string, GitRunError> Session::query(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", dir_});
    return run_query(options_.runner, args, options_.command_limit);
}

std::optional<fs::path> Session::own_file_of(const fs::path& worktree, std::string_view name) {
    const auto dirs = locate_git_dirs(worktree);
    if (!dirs) return std::nullopt;
    return own_file_in(*dirs, name);
}

std::optional<fs::path> Session::own_file(std::string_view name) const {
    if (!dirs_) return std::nullopt;
    return own_file_in(*dirs_, name);
}

// The marker of an earlier pull is still there when that pull's process was
// killed (its git then ended with it) or when its clean-up had to wait:
// whatever a git ended from outside left since that pull began is removed
// once no other git is at work.
void Session::settle_earlier_pull() {
    const auto marker = own_file(run_marker_name);
    if (!marker) return;
    if (const auto earlier = read_time(*marker)) {
        if (quiet_within(at_start_wait)) {
            remove_leftovers(*dirs_, *earlier);
        } else {
            since_ = std::min(since_, *earlier);
            owed_ = true;
        }
    }
    write_time(*marker, since_);
}

bool Session::quiet_within(std::chrono::milliseconds wait) {
    if (!folders_) folders_ = repository_folders(*dirs_, worktree_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (other_git_at_work(*folders_)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

// A lock created since the pull began is not therefore ours: the person may
// have started a commit meanwhile, and removing its index.lock costs them
// their commit. When any other git is at work in the repository, nothing is
// removed; the next git then fails naming the lock, and the next pull looks
// again. A stale lock costs a retry; a removed live lock costs a branch.
void Session::clean_up_after_a_kill() {
    if (!dirs_) return;
    if (quiet_within(after_kill_wait)) {
        remove_leftovers(*dirs_, since_);
        owed_ = false;
    } else {
        owed_ = true;
    }
}

std::expected<std::string, GitRunError> Session::git(std::vector<std::string> args,
                                                     std::chrono::nanoseconds limit,
                                                     const GitEnvironment& env) {
    args.insert(args.begin(), {"-C", dir_});
    auto result = run_query(options_.runner, args, limit, env);
    if (!result && ended_from_outside(result.error())) clean_up_after_a_kill();
    return result;
}

namespace {

// git's standard error cut into the lines it draws: progress ends each
// update with a carriage return, the rest with a line feed. A line that
// never ends (origin may send one) is handed over in parts, so that no
// line builds up without bound.
class LineCutter {
public:
    explicit LineCutter(const std::function<void(std::string_view)>& to) : to_(to) {}

    void add(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == '\r' || c == '\n') {
                flush();
            } else {
                line_ += c;
                if (line_.size() >= longest) flush();
            }
        }
    }

private:
    static constexpr std::size_t longest = 1000;
    void flush() {
        if (!line_.empty()) to_(line_);
        line_.clear();
    }
    const std::function<void(std::string_view)>& to_;
    std::string line_;
};

}  // namespace

std::expected<std::string, GitRunError> Session::git_while_heard(std::vector<std::string> args,
                                                                 std::chrono::nanoseconds silence,
                                                                 const GitEnvironment& env) {
    if (options_.runner) return git(std::move(args), silence, env);
    args.insert(args.begin(), {"-C", dir_});
    LineCutter lines(options_.progress);
    GitRunOptions run{.limit_on_silence = true, .overall_limit = options_.fetch_overall_limit};
    if (options_.progress) run.on_stderr = [&lines](std::string_view bytes) { lines.add(bytes); };
    auto result = to_run_git_result(run_git_output(args, std::nullopt, silence, env, run));
    if (!result && ended_from_outside(result.error())) clean_up_after_a_kill();
    return result;
}

std::expected<GitOutput, GitRunError> Session::output(std::vector<std::string> args,
                                                      std::chrono::nanoseconds limit,
                                                      std::string_view input, const GitEnvironment& env) {
    args.insert(args.begin(), {"-C", dir_});
    std::optional<std::span<const std::byte>> bytes;
    if (!input.empty()) bytes = std::as_bytes(std::span(input.data(), input.size()));
    auto result = run_through(options_.runner, args, bytes, limit, env);
    if (!result && ended_from_outside(result.error())) clean_up_after_a_kill();
    return result;
}

}  // namespace kiv::detail
