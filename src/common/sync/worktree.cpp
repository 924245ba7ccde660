#include <kiv/sync/worktree.hpp>

#include <charconv>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "sync/git_dir.hpp"
#include <kiv/text/text.hpp>
#include "sync/outcome.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using GitResult = std::expected<std::string, GitRunError>;

// `--glob` with a bracket matches the one ref exactly and, unlike naming
// refs/stash, prints nothing rather than failing when there is no stash.
constexpr std::string_view stash_glob = "--glob=refs/stas[h]";
constexpr std::string_view branch_ref_prefix = "refs/heads/";

GitResult git_in(const fs::path& dir, std::vector<std::string> args,
                 std::chrono::nanoseconds limit) {
    args.insert(args.begin(), {"-C", detail::path_text(dir)});
    return run_git(args, std::nullopt, limit);
}

// Starts a read-only query on a thread of its own, so two can overlap; when
// no thread can be started it runs when its result is asked for.
std::future<GitResult> start_git(const fs::path& dir, std::vector<std::string> args,
                                 std::chrono::nanoseconds limit) {
    try {
        return std::async(std::launch::async, git_in, dir, args, limit);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, git_in, dir, std::move(args), limit);
    }
}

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

std::unexpected<PrepareError> refuse(PullRefusal::Kind kind, std::string message) {
    return std::unexpected<PrepareError>(std::in_place, std::in_place_type<PullRefusal>, kind,
                                         std::move(message));
}

std::unexpected<PrepareError> git_failed(const GitRunError& error) {
    return std::unexpected<PrepareError>(std::in_place, std::in_place_type<GitRunError>, error);
}

bool is_nonzero(const GitRunError& error) noexcept {
    return std::holds_alternative<GitRunError::Nonzero>(error.kind);
}

std::unexpected<PrepareError> not_a_worktree(const fs::path& dir) {
    return refuse(PullRefusal::Kind::NotAWorktree,
                  quote_text(lossy_utf8(detail::path_text(dir))) + " is not inside a git worktree");
}

// A branch with no commit yet has no HEAD to name alongside the top level,
// so the one query that answers everything fails there; ask one at a time.
std::expected<PullTarget, PrepareError> find_unborn(const fs::path& dir,
                                                    std::chrono::nanoseconds limit) {
    auto top = find_worktree_top(dir, limit);
    if (!top) return std::unexpected(top.error());
    PullTarget target;
    target.top = std::move(*top);
    auto branch = git_in(dir, {"symbolic-ref", "-q", "HEAD"}, limit);
    if (!branch && !is_nonzero(branch.error())) return git_failed(branch.error());
    if (branch) target.branch = std::move(*branch);
    return target;
}

// Top level, stash, HEAD and the ref HEAD names, in one git run.
std::expected<PullTarget, PrepareError> find_target(const fs::path& dir,
                                                    std::chrono::nanoseconds limit) {
    const auto found = git_in(dir,
                              {"rev-parse", "--show-toplevel", std::string(stash_glob), "HEAD",
                               "--symbolic-full-name", "HEAD"},
                              limit);
    if (!found) {
        if (is_nonzero(found.error())) return find_unborn(dir, limit);
        return git_failed(found.error());
    }
    const auto lines = lines_of(*found);
    if (lines.size() != 3 && lines.size() != 4) return not_a_worktree(dir);
    PullTarget target;
    target.top = detail::path_from_text(lines.front());
    if (lines.size() == 4) target.stash_top = std::string(lines[1]);
    target.head = std::string(lines[lines.size() - 2]);
    target.branch = std::string(lines.back());  // "HEAD" when detached
    return target;
}

std::expected<std::uint64_t, GitRunError> parse_count(const GitResult& text) {
    if (!text) return std::unexpected(text.error());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc{} || end != text->data() + text->size())
        return std::unexpected(GitRunError{GitRunError::Nonzero{"unexpected count: " + *text, 0, 0}});
    return n;
}

// The stash entries above `old_top`, newest first, and the files in them.
std::optional<std::pair<std::size_t, std::size_t>> new_stash_entries(
    const PullTarget& target, const std::optional<std::string>& new_top,
    std::chrono::nanoseconds limit) {
    if (new_top == target.stash_top) return std::pair<std::size_t, std::size_t>{0, 0};
    const auto list = git_in(target.top, {"stash", "list", "--format=%H"}, limit);
    if (!list) return std::nullopt;
    std::size_t entries = 0;
    std::size_t files = 0;
    for (const std::string_view id : lines_of(*list)) {
        if (target.stash_top && id == *target.stash_top) break;
        ++entries;
        const auto shown = git_in(
            target.top, {"stash", "show", "--include-untracked", "--name-only", std::string(id)}, limit);
        if (!shown) return std::nullopt;
        files += lines_of(*shown).size();
    }
    return std::pair{entries, files};
}

}  // namespace

std::expected<fs::path, PrepareError> find_worktree_top(const fs::path& dir,
                                                      std::chrono::nanoseconds limit) {
    auto top = git_in(dir, {"rev-parse", "--show-toplevel"}, limit);
    if (!top) {
        if (is_nonzero(top.error())) return not_a_worktree(dir);
        return git_failed(top.error());
    }
    return detail::path_from_text(*top);
}

std::expected<PullTarget, PrepareError> prepare_pull(const fs::path& dir,
                                                     std::optional<std::string_view> branch,
                                                     std::chrono::nanoseconds limit) {
    if (branch && !is_valid_branch_name(*branch))
        return refuse(PullRefusal::Kind::InvalidBranch,
                      quote_text(lossy_utf8(*branch)) + " is not a valid branch name");

    auto origin = start_git(dir, {"config", "--get", "remote.origin.url"}, limit);
    auto target = find_target(dir, limit);
    const auto origin_url = origin.get();
    if (!target) return target;

    if (target->branch.starts_with(branch_ref_prefix))
        target->head_branch = target->branch.substr(branch_ref_prefix.size());
    if (branch) {
        target->branch = std::string(*branch);
    } else if (target->head_branch) {
        target->branch = *target->head_branch;
    } else {
        return refuse(PullRefusal::Kind::DetachedHead,
                      "HEAD is not on a branch in " + quote_text(lossy_utf8(detail::path_text(target->top))) +
                          "; name the branch to pull with --branch");
    }
    if (!origin_url) {
        if (!is_nonzero(origin_url.error())) return git_failed(origin_url.error());
        return refuse(PullRefusal::Kind::NoOrigin,
                      quote_text(lossy_utf8(detail::path_text(target->top))) + " has no remote named origin");
    }
    return target;
}

std::expected<PullSummary, PullError> pull_target(const PullTarget& target, PullOptions options) {
    if (!options.head_branch) options.head_branch = target.head_branch;
    // The questions behind the summary run alongside the pull: the stash
    // while the fetch runs (neither the fetch nor the rebase makes a stash
    // entry), the count of arrived commits while the rebase runs (the fetch
    // has set origin's branch, and HEAD's old commit is known).
    std::future<GitResult> stash;
    std::future<GitResult> arrived;
    PullOptions observed = options;
    observed.on_step = [&](PullStep step) {
        if (options.on_step) options.on_step(step);
        if (step == PullStep::Stash) {
            stash = start_git(target.top, {"rev-parse", std::string(stash_glob)},
                              options.command_limit);
        } else if (step == PullStep::Fetch) {
            std::vector<std::string> count{"rev-list", "--count",
                                           "refs/remotes/origin/" + target.branch};
            if (target.head) count.push_back("^" + *target.head);
            arrived = start_git(target.top, std::move(count), options.command_limit);
        }
    };
    auto pulled = pull(PullRequest{target.top, target.branch, observed});
    if (!pulled) return std::unexpected(std::move(pulled.error()));

    PullSummary summary;
    summary.report = std::move(*pulled);
    if (arrived.valid())
        if (const auto n = parse_count(arrived.get())) summary.commits_arrived = *n;
    if (!stash.valid()) return summary;
    if (const auto listed = stash.get()) {
        std::optional<std::string> top;
        if (!listed->empty()) top = *listed;
        if (const auto added = new_stash_entries(target, top, options.command_limit)) {
            summary.stash_entries = added->first;
            summary.stashed_files = added->second;
        }
    }
    return summary;
}

PullFailureKind classify_pull_failure(const GitRunError& error, const fs::path& top) {
    if (std::holds_alternative<GitRunError::SpawnFailed>(error.kind)) return PullFailureKind::GitMissing;
    if (std::holds_alternative<GitRunError::Timeout>(error.kind)) return PullFailureKind::Timeout;
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    if (nz == nullptr) return PullFailureKind::Other;
    if (nz->stderr_text.starts_with(busy_text)) return PullFailureKind::Busy;
    if (is_remote_404(nz->stderr_text)) return PullFailureKind::RemoteMissing;
    if (rebase_in_progress(top)) return PullFailureKind::Conflict;
    return PullFailureKind::Other;
}

}  // namespace kiv
