/*
 * Checks a directory before a pull and sums up the pull afterwards. prepare_pull asks git for the
 * top level, HEAD and the origin URL, and settles which branch to pull; its PullTarget then goes
 * to pull_target, which runs the pull and counts what was stashed. A git run that ends with a
 * nonzero status is read as an answer, such as no worktree or no origin, while one that could not
 * start or ran out of time is passed on as a failed query. The origin query may run on a second
 * thread, but its result is collected before prepare_pull returns.
 */
#include <kiv/sync/worktree.hpp>

#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include <kiv/text/text.hpp>

#include "sync/git_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using GitResult = std::expected<std::string, GitRunError>;

constexpr std::string_view branch_ref_prefix = "refs/heads/";

GitResult git_in(const fs::path& dir, std::vector<std::string> args,
                 std::chrono::nanoseconds limit) {
    // "-C" has to stand before the subcommand, so it goes in at the front.
    args.insert(args.begin(), {"-C", detail::path_text(dir)});
    return run_git(args, std::nullopt, limit);
}

// Starts a read-only query on a thread of its own, so it can overlap the
// pull; when no thread can be started it runs when its result is asked for.
std::future<GitResult> start_git(const fs::path& dir, std::vector<std::string> args,
                                 std::chrono::nanoseconds limit) {
    try {
        // Passes copies of the arguments, because the fallback below still needs them if the
        // thread cannot be started.
        return std::async(std::launch::async, git_in, dir, args, limit);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, git_in, dir, std::move(args), limit);
    }
}

// The views point into the caller's text, which must outlive them. "a\nb\n" gives two lines, not a
// third empty one; a blank line in the middle is kept, and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// For refusals decided here rather than by a failed git run, hence no GitRunError and a message of
// our own.
std::unexpected<PullError> refuse(PullError::Kind kind, std::string message) {
    return std::unexpected(PullError{kind, PullStep::Check, std::nullopt, std::move(message), {}});
}

// git could not answer a question before the pull (missing, out of time).
std::unexpected<PullError> query_failed(GitRunError error) {
    using Kind = PullError::Kind;
    const Kind kind = std::holds_alternative<GitRunError::SpawnFailed>(error.kind) ? Kind::GitMissing
                      : std::holds_alternative<GitRunError::Timeout>(error.kind)   ? Kind::Timeout
                                                                                   : Kind::GitFailed;
    return std::unexpected(PullError{kind, PullStep::Check, std::move(error), {}, {}});
}

// True when git ran and said no, as opposed to never starting or timing out; callers use it to
// tell an answer from a failure.
bool is_nonzero(const GitRunError& error) noexcept {
    return std::holds_alternative<GitRunError::Nonzero>(error.kind);
}

std::string shown(const fs::path& p) { return quote_text(lossy_utf8(detail::path_text(p))); }

std::unexpected<PullError> not_a_worktree(const fs::path& dir) {
    return refuse(PullError::Kind::NotAWorktree, shown(dir) + " is not inside a git worktree");
}

// A branch with no commit yet has no HEAD to name alongside the top level,
// so the one query that answers everything fails there; ask one at a time.
std::expected<PullTarget, PullError> find_unborn(const fs::path& dir,
                                                 std::chrono::nanoseconds limit) {
    auto top = find_worktree_top(dir, limit);
    if (!top) return std::unexpected(std::move(top.error()));
    PullTarget target;
    target.top = std::move(*top);
    // With -q, a detached HEAD is a quiet nonzero exit. That leaves the branch empty, and
    // prepare_pull then treats HEAD as being on no branch.
    auto branch = git_in(dir, {"symbolic-ref", "-q", "HEAD"}, limit);
    if (!branch && !is_nonzero(branch.error())) return query_failed(std::move(branch.error()));
    if (branch) target.branch = std::move(*branch);
    return target;
}

// Top level, HEAD and the ref HEAD names, in one git run.
std::expected<PullTarget, PullError> find_target(const fs::path& dir,
                                                 std::chrono::nanoseconds limit) {
    // --symbolic-full-name affects only what follows it, so the first HEAD prints the commit id
    // and the second the ref: top level, id, then for example "refs/heads/main".
    const auto found =
        git_in(dir, {"rev-parse", "--show-toplevel", "HEAD", "--symbolic-full-name", "HEAD"}, limit);
    if (!found) {
        // Nonzero may mean an unborn branch or no worktree at all; find_unborn's own query for the
        // top level tells them apart.
        if (is_nonzero(found.error())) return find_unborn(dir, limit);
        return query_failed(found.error());
    }
    const auto lines = lines_of(*found);
    // Guards the three indexed reads below.
    if (lines.size() != 3) return not_a_worktree(dir);
    PullTarget target;
    target.top = detail::path_from_text(lines[0]);
    target.head = std::string(lines[1]);
    target.branch = std::string(lines[2]);  // "HEAD" when detached
    return target;
}

// The files in the stash entries the pull made, untracked ones included.
std::optional<std::size_t> files_in(const fs::path& top, const std::vector<std::string>& entries,
                                    std::chrono::nanoseconds limit) {
    std::size_t files = 0;
    for (const auto& id : entries) {
        const auto shown_files =
            git_in(top, {"stash", "show", "--include-untracked", "--name-only", id}, limit);
        // One failed query drops the whole count, so a partial sum is never returned as the total.
        // No entries gives 0, and a file in two entries counts twice.
        if (!shown_files) return std::nullopt;
        files += lines_of(*shown_files).size();
    }
    return files;
}

}  // namespace

std::expected<fs::path, PullError> find_worktree_top(const fs::path& dir,
                                                   std::chrono::nanoseconds limit) {
    auto top = git_in(dir, {"rev-parse", "--show-toplevel"}, limit);
    if (!top) {
        if (is_nonzero(top.error())) return not_a_worktree(dir);
        return query_failed(std::move(top.error()));
    }
    return detail::path_from_text(*top);
}

std::expected<PullTarget, PullError> prepare_pull(const fs::path& dir,
                                                  std::optional<std::string_view> branch,
                                                  std::chrono::nanoseconds limit) {
    // Checked before git is run at all, so a bad name costs no query.
    if (branch)
        if (auto refused = check_branch_name(*branch)) return std::unexpected(std::move(*refused));

    // Started before find_target so that the two can overlap.
    auto origin = start_git(dir, {"config", "--get", "remote.origin.url"}, limit);
    auto target = find_target(dir, limit);
    // Collected before the target's error is looked at; if both failed, the target's error is the
    // one returned.
    const auto origin_url = origin.get();
    if (!target) return target;

    // Up to here target->branch holds the full ref: "refs/heads/main" sets head_branch to "main".
    // "HEAD" or empty text leaves head_branch unset.
    if (target->branch.starts_with(branch_ref_prefix))
        target->head_branch = target->branch.substr(branch_ref_prefix.size());
    // A branch given by the caller wins over the one HEAD is on, and makes a detached HEAD
    // acceptable. Either way target->branch ends as a short name.
    if (branch) {
        target->branch = std::string(*branch);
    } else if (target->head_branch) {
        target->branch = *target->head_branch;
    } else {
        return refuse(PullError::Kind::DetachedHead,
                      "HEAD is not on a branch in " + shown(target->top) +
                          "; name the branch to pull with --branch");
    }
    if (!origin_url) {
        // "git config --get" exits nonzero when the key is not set, which is the missing remote;
        // other errors say nothing about origin.
        if (!is_nonzero(origin_url.error())) return query_failed(origin_url.error());
        return refuse(PullError::Kind::NoOrigin, shown(target->top) + " has no remote named origin");
    }
    target->origin_url = *origin_url;
    return target;
}

std::expected<PullSummary, PullError> pull_target(const PullTarget& target, PullOptions options) {
    // A head_branch the caller has already set is kept.
    if (!options.head_branch) options.head_branch = target.head_branch;
    options.count_arrived = true;
    auto pulled = pull(PullRequest{target.top, target.branch, options});
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    PullSummary summary;
    summary.report = std::move(*pulled);
    // Read from summary.report, since *pulled has been moved from.
    summary.commits_arrived = summary.report.arrived;
    std::vector<std::string> entries;
    // Either id may be absent, so there are zero to two entries.
    for (const auto& entry : {summary.report.kept_before_abort, summary.report.stashed})
        if (entry) entries.push_back(*entry);
    summary.stash_entries = entries.size();
    // The pull is already done here, so a failed count leaves stashed_files empty rather than
    // turning success into an error.
    summary.stashed_files = files_in(target.top, entries, options.command_limit);
    return summary;
}

}  // namespace kiv
