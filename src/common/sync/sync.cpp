#include "sync/sync.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "file_lock/file_lock.hpp"
#include "text/text.hpp"
#include "sync/git_dir.hpp"
#include "sync/timestamp.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using GitResult = std::expected<std::string, GitRunError>;

// What this library keeps in a worktree's git directory. No name ends in
// ".lock", so the clean-up after a time-out never takes one for git's.
constexpr std::string_view pull_lock_name = "kiv-pull.flock";
constexpr std::string_view scratch_index_name = "kiv-kept-index";
constexpr std::string_view fetch_limit_name = "kiv-fetch-limit";

// A reason is for a person to read in a status line; a conflict listing
// thousands of paths would otherwise grow the settings file without bound.
constexpr std::size_t max_reason_bytes = 4096;
constexpr std::string_view cut_mark = "\n[\u2026 cut]";

void saturating_increment(std::uint32_t& counter) noexcept {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// "Exists" as the file system reports it, links followed; a path that cannot
// be queried counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool rebase_in(const fs::path& git_dir) {
    return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

// A failure the library itself reports, in git's own form.
std::unexpected<GitRunError> refusal(std::string_view text) {
    return std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(text), 128, 0}});
}

bool is_timeout(const GitRunError& error) noexcept {
    return std::holds_alternative<GitRunError::Timeout>(error.kind);
}

// Ended from outside: by our time limit, or by a signal from anyone else (a
// shutdown, the out-of-memory killer). Such a git had no chance to remove
// its lock files.
bool ended_from_outside(const GitRunError& error) noexcept {
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    return is_timeout(error) || (nz != nullptr && nz->signal != 0);
}

std::string limit_length(std::string reason) {
    if (reason.size() <= max_reason_bytes) return reason;
    std::size_t keep = max_reason_bytes - cut_mark.size();
    // Back off to the start of a character, so the kept text stays UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
    reason.resize(keep);
    reason += cut_mark;
    return reason;
}

bool component_ok(std::string_view c) noexcept {
    return !c.empty() && !c.starts_with('.') && !c.ends_with(".lock");
}

// One pull's git commands: each runs in the worktree with its limit. What a
// git ended from outside left in the git directory since it started is
// removed before anything else runs, or every later git would fail on it.
class Pull {
public:
    Pull(const fs::path& worktree, const PullOptions& options)
        : worktree_(worktree), dir_(detail::path_text(worktree)), options_(options),
          dirs_(detail::locate_git_dirs(worktree)) {}

    GitResult git(std::vector<std::string> args, std::chrono::nanoseconds limit,
                  const GitEnvironment& env = {}) const {
        args.insert(args.begin(), {"-C", dir_});
        const auto started = detail::file_clock_now();
        auto result = run_git(args, std::nullopt, limit, env);
        if (!result && ended_from_outside(result.error()) && dirs_)
            detail::remove_leftovers(*dirs_, started);
        return result;
    }

    [[nodiscard]] const fs::path& worktree() const noexcept { return worktree_; }
    [[nodiscard]] const std::string& dir() const noexcept { return dir_; }
    [[nodiscard]] const PullOptions& options() const noexcept { return options_; }
    /// A file of ours in the worktree's git directory, when there is one.
    [[nodiscard]] std::optional<fs::path> own_file(std::string_view name) const {
        if (!dirs_) return std::nullopt;
        std::error_code ec;
        const fs::path p = fs::absolute(dirs_->git_dir / name, ec);
        if (ec) return std::nullopt;
        return p;
    }
    void step_ended(PullStep step) const {
        if (options_.on_step) options_.on_step(step);
    }

private:
    fs::path worktree_;
    std::string dir_;
    PullOptions options_;
    std::optional<detail::GitDirs> dirs_;
};

// Removes a file when the scope ends, whatever the way out.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

// The abort resets the index and the tracked files, and with them whatever
// the person did since the rebase stopped: hand-resolved conflicts, other
// edits. It also refuses to run over untracked files in its way (a file of
// a commit not yet replayed, written by hand or by a rebase that was killed
// half-way), which would leave the rebase there for ever. So everything is
// stashed first, untracked files included. git stash refuses unmerged
// paths, so the changes are staged, but in a copy of the index: the person's
// own index, conflict stages and all, is left exactly as it is.
std::expected<void, GitRunError> keep_work_before_abort(const Pull& pull) {
    const auto scratch = pull.own_file(scratch_index_name);
    if (!scratch) return {};
    std::error_code ec;
    const fs::path index = scratch->parent_path() / "index";
    if (!fs::is_regular_file(index, ec)) return {};  // nothing tracked, nothing to lose
    if (!fs::copy_file(index, *scratch, fs::copy_options::overwrite_existing, ec))
        return std::unexpected(GitRunError{GitRunError::Io{ec}});
    const RemoveOnExit remove_scratch(*scratch);

    const GitEnvironment env = {{"GIT_INDEX_FILE", scratch->string()}};
    const auto limit = pull.options().command_limit;
    if (auto added = pull.git({"add", "-u"}, limit, env); !added)
        return std::unexpected(std::move(added.error()));
    // With nothing to keep, git says so and succeeds.
    auto stashed = pull.git({"stash", "push", "--include-untracked", "-m",
                             std::string(kept_before_abort_message)},
                            limit, env);
    if (!stashed) return std::unexpected(std::move(stashed.error()));
    // The stash left the worktree at HEAD by the copy; the person's index
    // must say the same, or a file HEAD tracks and that index does not would
    // count as untracked and stop the abort once more.
    if (auto reset = pull.git({"reset", "-q"}, limit); !reset)
        return std::unexpected(std::move(reset.error()));
    return {};
}

std::expected<bool, GitRunError> recover(const Pull& pull) {
    if (!rebase_in_progress(pull.worktree())) return false;
    if (auto kept = keep_work_before_abort(pull); !kept) return std::unexpected(kept.error());
    auto aborted = pull.git({"rebase", "--abort"}, pull.options().abort_limit);
    count_aborted_rebase();
    // With the rebase still in place, the stash, fetch and rebase would fail
    // with texts that hide the cause; the abort's own error names it (a lock
    // file of another git, say).
    if (!aborted && rebase_in_progress(pull.worktree()))
        return std::unexpected(std::move(aborted.error()));
    return true;
}

// The fetch's limit grows after each time-out, so a fetch too large for
// the default can finish on a later attempt instead of starting over for
// ever. Kept per worktree, in its git directory, as milliseconds.
std::chrono::nanoseconds fetch_limit(const Pull& pull) {
    const auto base = pull.options().fetch_limit;
    const auto cap = std::max(base, pull.options().max_fetch_limit);
    const auto file = pull.own_file(fetch_limit_name);
    if (!file) return base;
    std::ifstream in(*file, std::ios::binary);
    std::array<char, 24> text{};
    in.read(text.data(), text.size());
    std::int64_t ms = 0;
    const auto end = text.data() + in.gcount();
    const auto [next, ec] = std::from_chars(text.data(), end, ms);
    if (ec != std::errc{} || ms <= 0) return base;
    // Whatever the file says, the limit stays between the two the caller gave.
    const auto stored = std::chrono::milliseconds(std::min<std::int64_t>(
        ms, std::chrono::duration_cast<std::chrono::milliseconds>(cap).count()));
    return std::clamp<std::chrono::nanoseconds>(stored, base, cap);
}

void remember_fetch_timeout(const Pull& pull, std::chrono::nanoseconds used) {
    const auto file = pull.own_file(fetch_limit_name);
    if (!file) return;
    const auto cap = std::max(pull.options().fetch_limit, pull.options().max_fetch_limit);
    const auto next = used > cap / 2 ? cap : used * 2;
    std::ofstream(*file, std::ios::binary | std::ios::trunc)
        << std::chrono::ceil<std::chrono::milliseconds>(next).count() << '\n';
}

void forget_fetch_limit(const Pull& pull) {
    if (const auto file = pull.own_file(fetch_limit_name)) {
        std::error_code ec;
        fs::remove(*file, ec);
    }
}

std::expected<void, GitRunError> fail(GitRunError error) {
    record_pull_outcome(std::unexpected(error));
    return std::unexpected(std::move(error));
}

std::expected<void, GitRunError> pull_locked(std::string_view branch, const Pull& pull) {
    if (auto recovered = recover(pull); !recovered) return fail(std::move(recovered.error()));

    const std::string name(branch);
    // Whatever the stash does, the pull goes on; the stash is never popped.
    (void)pull.git({"stash", "--include-untracked"}, pull.options().command_limit);
    pull.step_ended(PullStep::Stashed);

    const auto limit = fetch_limit(pull);
    if (auto fetched = pull.git({"fetch", "origin", name}, limit); !fetched) {
        if (is_timeout(fetched.error())) remember_fetch_timeout(pull, limit);
        return fail(std::move(fetched.error()));
    }
    forget_fetch_limit(pull);
    pull.step_ended(PullStep::Fetched);

    auto rebased = pull.git({"rebase", "-X", "theirs", "origin/" + name},
                            pull.options().command_limit);
    record_pull_outcome(rebased);
    if (!rebased) return std::unexpected(std::move(rebased.error()));
    return {};
}

}  // namespace

bool is_valid_branch_name(std::string_view name) noexcept {
    if (name.empty() || name == "@" || name == "HEAD" || name.starts_with('-')) return false;
    if (name.ends_with('/') || name.ends_with('.')) return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos)
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (std::string_view(" ~^:?*[\\").find(ch) != std::string_view::npos) return false;
    }
    // Empty components cover a leading "/" and "//".
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        if (!component_ok(name.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::expected<void, GitRunError> pull_branch(std::string_view branch, const fs::path& worktree,
                                             const PullOptions& options) {
    // The branch goes onto git's command line: a name such as
    // "--upload-pack=..." or "+a:b" would run a command or rewrite a local
    // branch. Refuse it before anything runs, as a fetch of it would fail.
    if (!is_valid_branch_name(branch))
        return refusal("fatal: '" + std::string(branch) + "' is not a valid branch name\n");
    // git would find the repository above a folder inside it, and the stash
    // would then sweep that repository's untracked files (the folder too).
    if (!detail::is_worktree_top(worktree))
        return refusal("fatal: '" + detail::path_text(worktree) +
                       "' is not the top level of a git worktree (no .git there)\n");
    // An unusable home must stop the pull before it changes the worktree,
    // not after the rebase when the outcome is recorded.
    (void)settings_path();

    const Pull pull(worktree, options);
    std::optional<FileLock> lock;
    if (const auto file = pull.own_file(pull_lock_name)) {
        auto held = FileLock::acquire(*file, options.lock_wait);
        if (held) {
            lock.emplace(std::move(*held));
        } else if (held.error() == std::errc::timed_out) {
            return refusal(std::string(busy_text) + "'" + pull.dir() +
                           "' is still under way\n");
        }
        // A lock file that cannot be made (a read-only git directory) leaves
        // the pull unlocked rather than impossible; git says what else is wrong.
    }
    return pull_locked(branch, pull);
}

std::expected<bool, GitRunError> recover_interrupted_rebase(const fs::path& worktree,
                                                            const PullOptions& options) {
    return recover(Pull(worktree, options));
}

bool rebase_in_progress(const fs::path& worktree) {
    return rebase_in(worktree / ".git") || linked_rebase_in_progress(worktree);
}

bool linked_rebase_in_progress(const fs::path& worktree) {
    const auto dirs = detail::linked_git_dirs(worktree);
    return std::any_of(dirs.begin(), dirs.end(), rebase_in);
}

void count_aborted_rebase() {
    // Under the store's lock: a count raised by another process between our
    // load and our save is never lost.
    (void)update_sync_settings([](SyncSettings& s) { saturating_increment(s.recovered_aborts); });
}

void apply_pull_outcome(SyncSettings& s, const std::expected<std::string, GitRunError>& result,
                        std::string_view now) {
    if (result) {
        s.consecutive_failures = 0;
        s.last_failure_reason.reset();
        s.last_failure_ts.reset();
        s.next_retry_after_ts.reset();
        return;
    }
    const GitRunError& error = result.error();
    if (const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
        nz != nullptr && is_remote_404(nz->stderr_text)) {
        s.state = SyncState::Failing;
        s.last_failure_reason = "remote-404";
        s.last_failure_ts = std::string(now);
        return;
    }
    saturating_increment(s.consecutive_failures);
    s.last_failure_ts = std::string(now);
    s.last_failure_reason = failure_reason(error);
    const std::uint32_t step = s.consecutive_failures == 0 ? 0 : s.consecutive_failures - 1;
    s.next_retry_after_ts = next_retry_time(now, retry_delay(step));
}

void record_pull_outcome(const std::expected<std::string, GitRunError>& result) {
    const std::string now = now_timestamp();
    (void)update_sync_settings([&](SyncSettings& s) { apply_pull_outcome(s, result, now); });
}

bool is_remote_404(std::string_view text) noexcept {
    // A rebase's errors name files, commit subjects and abbreviated ids, any
    // of which may contain "404"; only git's own wording of an HTTP 404 counts.
    if (text.find("returned error: 404") != std::string_view::npos ||
        text.find("Repository not found") != std::string_view::npos ||
        text.find("remote: Repository") != std::string_view::npos)
        return true;
    // What git says for any HTTP 404, whatever the server: "fatal:
    // repository '<url>' not found", on one line.
    for (std::size_t at = text.find("repository '"); at != std::string_view::npos;
         at = text.find("repository '", at + 1)) {
        const std::string_view line = text.substr(at, text.find('\n', at) - at);
        if (line.find("' not found") != std::string_view::npos) return true;
    }
    return false;
}

std::string failure_reason(const GitRunError& error) {
    struct Visitor {
        std::string operator()(const GitRunError::SpawnFailed&) const { return "spawn-failed"; }
        std::string operator()(const GitRunError::Timeout&) const { return "timeout"; }
        std::string operator()(const GitRunError::Nonzero& e) const {
            const std::string_view text = trim_unicode_whitespace(e.stderr_text);
            if (!text.empty()) return "nonzero: " + std::string(text);
            // A git killed from outside says nothing; how it ended is all there is.
            if (e.signal != 0) return "nonzero: killed by signal " + std::to_string(e.signal);
            return "nonzero: exit status " + std::to_string(e.exit_code);
        }
        std::string operator()(const GitRunError::Io& e) const { return "io: " + e.error.message(); }
    };
    return limit_length(std::visit(Visitor{}, error.kind));
}

std::chrono::seconds retry_delay(std::uint32_t step) noexcept {
    static constexpr std::array<std::chrono::seconds::rep, 6> schedule = {60,   300,   900,
                                                                          3600, 21600, 86400};
    return std::chrono::seconds{schedule[std::min<std::size_t>(step, schedule.size() - 1)]};
}

std::string next_retry_time(std::string_view now, std::chrono::seconds delay) {
    const auto parsed = parse_rfc3339(now);
    if (!parsed) return std::string(now);
    return format_timestamp(*parsed + delay);
}

std::string now_timestamp() {
    return format_timestamp(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace kiv
