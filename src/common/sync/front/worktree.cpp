#include <kiv/sync/worktree.hpp>

#include <fstream>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <kiv/sync/failure_rules.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/engine/replay.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/query.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using GitResult = detail::QueryResult;
using detail::git_in;
using detail::query_failed;

// Starts a read-only query on a thread of its own, so it can overlap the
// pull; when no thread can be started it runs when its result is asked for.
// The runner is copied: the query may outlive the caller's frame.
std::future<GitResult> start_git(const fs::path& dir, std::vector<std::string> args,
                                 std::chrono::nanoseconds limit, GitRunner runner) {
    const auto run = [dir, limit, runner = std::move(runner)](std::vector<std::string> a) {
        return git_in(dir, std::move(a), limit, runner);
    };
    try {
        // args is copied here, not moved: if no thread starts, the fallback below still needs it
        // whole.
        return std::async(std::launch::async, run, args);
    } catch (const std::system_error&) {
        // Deferred work runs on the thread that calls get(), so the result is the same and only
        // the overlap is lost.
        return std::async(std::launch::deferred, run, std::move(args));
    }
}

// Every path a person reads goes through shown_path: one quoting, with
// control characters disarmed.
std::string shown(const fs::path& p) { return shown_path(p); }

std::unexpected<PullError> not_a_worktree(const fs::path& dir) {
    std::error_code ec;
    // When the lookup itself fails, as for a parent that may not be read, ec is set and the folder
    // is not claimed to be missing.
    if (!fs::exists(dir, ec) && !ec)
        return detail::refuse(PullError::Kind::NotAWorktree, PullStep::Check, shown(dir) + " does not exist");
    return detail::refuse(PullError::Kind::NotAWorktree, PullStep::Check, shown(dir) + " is not inside a git worktree");
}

// A branch with no commit yet has no HEAD to name alongside the top level,
// so the one query that answers everything fails there; ask one at a time.
std::expected<PullTarget, PullError> find_unborn(const fs::path& dir, std::chrono::nanoseconds limit,
                                                 const GitRunner& runner) {
    auto top = find_worktree_top(dir, limit, runner);
    // A folder outside any worktree is refused here, with the error find_worktree_top already
    // built.
    if (!top) return std::unexpected(std::move(top.error()));
    PullTarget target;
    target.top = std::move(*top);
    auto branch = git_in(dir, {"symbolic-ref", "-q", "HEAD"}, limit, runner);
    // With -q, symbolic-ref exits nonzero without a message when HEAD is detached. That is an
    // answer, not a failure, and leaves branch unset; other errors end the search.
    if (!branch && !detail::is_nonzero(branch.error())) return query_failed(std::move(branch.error()));
    if (branch) target.branch = std::move(*branch);
    return target;
}

// The folder a person names is mostly the top itself: HEAD and its branch
// are then read from the git directory's files, and no git need start.
std::optional<PullTarget> target_at_top(const fs::path& dir) {
    // An empty result here means only that the files did not settle the question; find_target then
    // asks git.
    if (!detail::is_worktree_top(dir)) return std::nullopt;
    const auto dirs = detail::locate_git_dirs(dir);
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    std::error_code ec;
    const fs::path top = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (!head || ec) return std::nullopt;
    PullTarget target;
    target.top = top;
    // An empty commit is a branch without commits: head stays unset, as find_unborn leaves it. An
    // empty ref is a detached HEAD, written as "HEAD" because rev-parse prints the same word, so
    // callers see one form from either route.
    if (!head->commit.empty()) target.head = head->commit;
    target.branch = head->ref.empty() ? "HEAD" : head->ref;
    return target;
}

// Top level, HEAD and the ref HEAD names, in one git run.
std::expected<PullTarget, PullError> find_target(const fs::path& dir, std::chrono::nanoseconds limit,
                                                 const GitRunner& runner) {
    if (auto at_top = target_at_top(dir)) return std::move(*at_top);
    const auto found =
        git_in(dir, {"rev-parse", "--show-toplevel", "HEAD", "--symbolic-full-name", "HEAD"}, limit, runner);
    if (!found) {
        // A nonzero exit can mean a branch without commits or a folder outside a worktree;
        // find_unborn tells the two apart.
        if (detail::is_nonzero(found.error())) return find_unborn(dir, limit, runner);
        return query_failed(found.error());
    }
    const auto lines = split_fields(*found, '\n');
    // The answers are told apart by position alone: top level, commit, then ref, such as
    // refs/heads/main. Any other count is refused before the lines are indexed.
    if (lines.size() != 3) return not_a_worktree(dir);
    PullTarget target;
    target.top = detail::path_from_text(lines[0]);
    target.head = std::string(lines[1]);
    target.branch = std::string(lines[2]);  // "HEAD" when detached
    return target;
}

// The files in the stash entries the pull made, untracked ones included.
std::optional<std::vector<std::string>> files_in(const fs::path& top,
                                                 const std::vector<std::string>& entries,
                                                 std::chrono::nanoseconds limit, const GitRunner& runner) {
    // All or nothing: one failed query drops the whole list, so a partial count is never given.
    // With no entries, no git runs and the list is empty. A file held in two entries is listed
    // twice.
    std::vector<std::string> files;
    for (const auto& id : entries) {
        const auto shown_files =
            git_in(top, {"stash", "show", "--include-untracked", "--name-only", id}, limit, runner);
        if (!shown_files) return std::nullopt;
        for (const auto line : split_fields(*shown_files, '\n')) files.emplace_back(line);
    }
    return files;
}

}  // namespace

void name_stash_entries(const fs::path& top, PullReport& report, std::chrono::nanoseconds limit,
                        const GitRunner& runner) {
    if (!report.stashed && !report.kept_before_abort && !report.earlier_kept) return;
    const auto listed = git_in(top, {"stash", "list", "--format=%H"}, limit, runner);
    if (!listed) return;  // the names given when the entries were made stand
    const auto name_of = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
        return id ? detail::stash_name_in(*listed, *id) : std::nullopt;
    };
    report.stashed_as = name_of(report.stashed);
    report.kept_before_abort_as = name_of(report.kept_before_abort);
    report.earlier_kept_as = name_of(report.earlier_kept);
}

std::expected<std::optional<std::chrono::system_clock::time_point>, PullError> newest_change(
    const fs::path& top, std::chrono::nanoseconds limit, const GitRunner& runner) {
    // --no-optional-locks keeps status from taking the index lock to refresh it, which could get
    // in the way of another git command. --untracked-files=all lists the files inside a new folder
    // singly, so their own times are read rather than the folder's.
    std::vector<std::string> args{"--no-optional-locks", "-C", detail::path_text(top), "status",
                                  "--porcelain=v2", "-z", "--untracked-files=all"};
    if (const auto own = detail::own_files_pathspec(home_dir_unmade(), top)) {
        args.insert(args.end(), {"--", ".", *own});
    }
    const auto listed = detail::run_query(runner, args, limit);
    if (!listed) return query_failed(listed.error());
    std::optional<std::chrono::system_clock::time_point> newest;
    for (const auto& path : detail::status_paths(*listed)) {
        std::error_code ec;
        const auto when = fs::last_write_time(top / detail::path_from_text(path), ec);
        if (ec) continue;  // deleted: nothing being written there
        // The file clock may have another epoch and precision, so times are brought to the system
        // clock before they are compared or returned. The result stays empty when nothing changed
        // or every changed path is gone.
        const auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(when));
        if (!newest || t > *newest) newest = t;
    }
    return newest;
}

std::expected<fs::path, PullError> find_worktree_top(const fs::path& dir, std::chrono::nanoseconds limit,
                                                   const GitRunner& runner) {
    auto top = git_in(dir, {"rev-parse", "--show-toplevel"}, limit, runner);
    if (!top) {
        // A nonzero exit is git's answer about the folder; any other failure says nothing about it
        // and is reported as a failed query.
        if (detail::is_nonzero(top.error())) return not_a_worktree(dir);
        return query_failed(std::move(top.error()));
    }
    return detail::path_from_text(*top);
}

std::optional<std::string> origin_url(const fs::path& top, std::chrono::nanoseconds limit,
                                      const GitRunner& runner) {
    auto url = git_in(top, {"config", "--get", "remote.origin.url"}, limit, runner);
    // Each failure reads as no URL here. prepare_pull makes the same query itself because it must
    // tell a missing origin from a failed query.
    if (!url) return std::nullopt;
    return std::move(*url);
}

std::expected<PullTarget, PullError> prepare_pull(const fs::path& dir,
                                                  std::optional<std::string_view> branch,
                                                  std::chrono::nanoseconds limit, bool check_origin,
                                                  const GitRunner& runner) {
    if (branch)
        if (auto refused = check_branch_name(*branch)) return std::unexpected(std::move(*refused));

    std::future<GitResult> origin;
    if (check_origin) origin = start_git(dir, {"config", "--get", "remote.origin.url"}, limit, runner);
    auto target = find_target(dir, limit, runner);
    // The result is collected before target is looked at, so the query has ended on either path.
    // When origin is not checked, a successful result stands in and the test further down passes.
    const GitResult origin_url = check_origin ? origin.get() : GitResult(std::string());
    if (!target) return target;

    // During a rebase HEAD is detached; the branch is the one the rebase
    // will move, as the rebase itself names it.
    if (!target->branch.starts_with(detail::branch_ref_prefix)) {
        const auto dirs = detail::locate_git_dirs(target->top);
        const auto state = dirs ? detail::rebase_state_dir(*dirs) : std::nullopt;
        std::string head_name;
        // A file that is missing or cannot be opened leaves head_name empty, and the branch stays
        // as found. The >> stops at whitespace, which drops the trailing newline.
        if (state) std::ifstream(*state / "head-name") >> head_name;
        if (head_name.starts_with(detail::branch_ref_prefix)) target->branch = head_name;
    }
    if (target->branch.starts_with(detail::branch_ref_prefix))
        target->head_branch = target->branch.substr(detail::branch_ref_prefix.size());
    if (branch) {
        // Pulling another branch of origin's onto the one checked out would
        // mix the two, and the next push would publish that branch there.
        if (target->head_branch && *target->head_branch != *branch)
            return detail::refuse(PullError::Kind::InvalidBranch, PullStep::Check,
                          "--branch names " + shown_name(*branch) + ", but " + shown_name(*target->head_branch) +
                              " is checked out in " + shown(target->top) + "; switch to " + shown_name(*branch) +
                              " first, or leave --branch out");
        // Reached when the name matches the branch checked out, or when none is. From here branch
        // holds a short name, no longer a full ref.
        target->branch = std::string(*branch);
    } else if (target->head_branch) {
        target->branch = *target->head_branch;
    } else {
        return detail::refuse(PullError::Kind::DetachedHead, PullStep::Check,
                      "HEAD is not on a branch in " + shown(target->top) +
                          "; name the branch to pull with --branch");
    }
    if (!origin_url) {
        // config --get exits nonzero when the key is not set, which is what no origin means here.
        // Problems with the folder or branch are reported ahead of this one.
        if (!detail::is_nonzero(origin_url.error())) return query_failed(origin_url.error());
        return detail::refuse(PullError::Kind::NoOrigin, PullStep::Check, shown(target->top) + " has no remote named origin");
    }
    target->origin_url = *origin_url;
    return target;
}

PullOptions person_pull_options() {
    PullOptions o;
    o.keep_work_in_place = true;
    o.record_worktree = true;
    o.replay_away = true;
    o.rebase_on_conflict = true;
    o.changed_arrived = PullOptions::ChangedArrived::Merge;
    o.settle = std::chrono::seconds(1);
    o.own_commits_win = false;
    o.fetch_progress = true;
    // A prompt program of the person's would be started from a session with
    // no terminal, where it may wait on a window nobody sees: a person at a
    // terminal is told at once that origin wants credentials instead.
    o.never_prompt = true;
    return o;
}

PullOptions unattended_pull_options(std::chrono::nanoseconds settle) {
    PullOptions o = person_pull_options();
    o.skip_when_up_to_date = true;
    o.wait_for_person = true;
    o.count_arrived = true;
    o.rebase_on_conflict = false;
    o.changed_arrived = PullOptions::ChangedArrived::MergeWhenClean;
    o.settle = settle;
    return o;
}

std::expected<PullSummary, PullError> pull_target(const PullTarget& target, PullOptions options) {
    if (!options.head_branch) options.head_branch = target.head_branch;
    options.count_arrived = true;
    // The waits below look again at the same files: a file stamped ahead of
    // the clock settles once it stayed as it is for the quiet period.
    if (!options.settle_memory) options.settle_memory = std::make_shared<SettleMemory>();
    auto pulled = pull(PullRequest{target.top, target.branch, options});
    // A person who asked for the pull waits a moment for a save under way
    // in a file that also arrived, rather than being told to come back.
    for (int waited = 0; !pulled && pulled.error().kind == PullError::Kind::WaitingForEdits &&
                         pulled.error().edited_at &&
                         options.changed_arrived == PullOptions::ChangedArrived::Merge && waited < 10;
         ++waited) {
        std::this_thread::sleep_until(*pulled.error().edited_at + options.settle + std::chrono::milliseconds(20));
        pulled = pull(PullRequest{target.top, target.branch, options});
    }
    // Another git held a ref for a moment (a fetch of the person's own): it
    // is tried again a few times before the person is told.
    for (int tried = 0; !pulled && is_lock_collision(pulled.error()) && tried < 5; ++tried) {
        std::this_thread::sleep_for(lock_retry_wait);
        pulled = pull(PullRequest{target.top, target.branch, options});
    }
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    return summarize(target, std::move(*pulled), options.command_limit, options.runner);
}

PullSummary summarize(const PullTarget& target, PullReport report, std::chrono::nanoseconds limit,
                      const GitRunner& runner) {
    PullSummary summary;
    summary.report = std::move(report);
    summary.commits_arrived = summary.report.arrived;
    std::vector<std::string> entries;
    if (summary.report.kept_before_abort) entries.push_back(*summary.report.kept_before_abort);
    if (summary.report.stashed && !summary.report.restored) entries.push_back(*summary.report.stashed);
    summary.stash_entries = entries.size();
    if (auto names = files_in(target.top, entries, limit, runner)) {
        summary.stashed_files = names->size();
        summary.stashed_names = std::move(*names);
    }
    name_stash_entries(target.top, summary.report, limit, runner);
    // What arrived, as git pull shows it: the newest subjects, and the files
    // origin changed since the branch and origin's parted.
    const PullReport& r = summary.report;
    if (r.arrived.value_or(0) > 0 && r.origin_tip && target.head) {
        auto subjects = start_git(target.top,
                                  {"log", "--no-show-signature", "--format=%s",
                                   "-n", std::to_string(arrived_subjects_shown), *r.origin_tip, "^" + *target.head},
                                  limit, runner);
        auto files = git_in(target.top,
                            {"-c", "core.quotePath=false", "diff", "--no-ext-diff", "--no-renames", "--name-only",
                             "-z", *target.head + "..." + *r.origin_tip},
                            limit, runner);
        if (auto listed = subjects.get())
            for (const auto line : split_fields(*listed, '\n')) summary.arrived_subjects.emplace_back(line);
        if (files)
            for (std::string_view text = *files; !text.empty();)
                if (const std::string_view file = take_field(text, '\0'); !file.empty())
                    summary.arrived_files.emplace_back(file);
    }
    if (summary.report.stashed && !summary.report.restored) summary.stash_name = summary.report.stashed_as;
    return summary;
}

}  // namespace kiv
