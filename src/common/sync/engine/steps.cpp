#include "sync/engine/steps.hpp"

#include <kiv/sync/rules.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/policy/look.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/policy/worktree_record.hpp"
#include "sync/engine/replay.hpp"
#include "sync/engine/worktree_update.hpp"
#include "sync/engine/stash_entry.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {

namespace {

// The first line of a file of ours, leading white space skipped.
std::string first_line_of_text(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

namespace fs = std::filesystem;

// The stash, narrowed to the person's files. Its failure is no reason to
// stop (a worktree with nothing to stash, a branch with no commit yet), but
// for want of a name to put on the entry, where a git needs one: the rebase
// would then refuse for the very changes the stash should have set aside,
// in words that hide why.
std::expected<void, PullError> stash(Session& s, PullReport& report) {
    const auto before = s.dirs() ? detail::stash_top(*s.dirs()) : std::nullopt;
    // The plain command, as pull_branch gives it; a pull that puts work back
    // names its entry, so the person (and kiv status) can tell it from theirs.
    std::vector<std::string> args{"stash", "--include-untracked"};
    if (s.options().keep_work_in_place || s.own_files_exclusion()) {
        args = {"stash", "push", "--include-untracked"};
        if (s.options().keep_work_in_place)
            args.insert(args.end(), {"-m", std::string(set_aside_message)});
        args = with_own_files_left_out(std::move(args), s.own_files_exclusion());
    }
    auto stashed = s.git(std::move(args), s.options().command_limit);
    if (!stashed && is_identity_error(stashed.error()))
        return recorded(s, git_failed(s, std::move(stashed.error()), PullStep::Stash, report));
    report.stashed = new_stash_entry(s, before);
    if (report.stashed) report.stashed_as = "stash@{0}";
    // A pull that would put the work back stops here when git could not set
    // it aside (another git holds the index): going on, the rebase would
    // blame the person's "unstaged changes". pull_branch goes on, as it
    // always has.
    if (!stashed && s.options().keep_work_in_place) {
        auto failure = git_failed(s, std::move(stashed.error()), PullStep::Stash, report);
        failure.error().message = "kiv could not set your uncommitted changes aside; nothing was pulled";
        return recorded(s, std::move(failure));
    }
    return {};
}

// The arguments and environment of a git that asks origin: with
// never_prompt, git finds no prompt program to start, and with terminal
// prompts already off it fails at once where origin wants credentials.
std::vector<std::string> asking_origin(const Session& s, std::vector<std::string> args) {
    if (s.options().never_prompt) args.insert(args.begin(), {"-c", "core.askPass="});
    return args;
}

// ssh is forbidden its askpass program too. It gets no terminal either (git
// runs in a session of its own), so it fails at once, as in batch mode,
// while a core.sshCommand of the person's stays in charge of how it runs.
GitEnvironment asking_origin_env(const Session& s) {
    if (!s.options().never_prompt) return {};
    return {{"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}, {"SSH_ASKPASS_REQUIRE", "never"}};
}

std::expected<void, PullError> fetch(Session& s, const std::string& branch, PullReport& report) {
    const GrowingLimit fetch_limit(s, fetch_limit_name, s.options().fetch_limit,
                                   s.options().max_fetch_limit);
    const auto limit = fetch_limit.current();
    std::vector<std::string> args = {"fetch", "origin", branch};
    if (s.options().fetch_progress) args.insert(args.begin() + 1, "--progress");
    auto fetched = s.git(asking_origin(s, std::move(args)), limit, asking_origin_env(s));
    if (!fetched) {
        auto failure = git_failed(s, std::move(fetched.error()), PullStep::Fetch, report);
        if (failure.error().kind == PullError::Kind::Timeout) {
            failure.error().limit = limit;
            failure.error().next_limit = fetch_limit.ran_out(limit);
        }
        return recorded(s, std::move(failure));
    }
    fetch_limit.succeeded();
    return {};
}

// The end of the pull: on a branch with no commit yet (a fresh "git init"
// with origin added) origin's branch is checked out, which keeps the
// person's files and refuses to overwrite one; otherwise the rebase, marked
// as the pull's own while it may stop.
namespace {

// git's words when a merge would overwrite files of the person's.
bool would_overwrite(const GitRunError& error) {
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    return nz != nullptr && contains(nz->stderr_text, "would be overwritten");
}

// Where the branch holds no commit of its own, git moves it forward and
// updates only the files that arrived: uncommitted and untracked files stay
// where they are, and git refuses rather than overwrite one. Only then is
// anything set aside, and the move tried once more.
std::expected<bool, PullError> fast_forward(Session& s, const std::string& upstream, PullReport& report) {
    const auto limit = s.options().command_limit;
    if (!s.git({"merge-base", "--is-ancestor", "HEAD", upstream}, limit)) return false;
    auto merged = s.git({"merge", "--ff-only", "-q", upstream}, limit);
    if (!merged && would_overwrite(merged.error())) {
        if (auto stashed = stash(s, report); !stashed) return std::unexpected(std::move(stashed.error()));
        merged = s.git({"merge", "--ff-only", "-q", upstream}, limit);
    }
    s.record(merged);
    if (!merged) return git_failed(s, std::move(merged.error()), PullStep::Rebase, report);
    report.fast_forwarded = true;
    return true;
}

}  // namespace

std::expected<void, PullError> rebase(Session& s, const std::string& branch, PullReport& report,
                                      bool keep_in_place) {
    const auto head = s.dirs() ? detail::read_head(*s.dirs()) : std::nullopt;
    const auto& expected = s.options().head_branch;
    if (expected && (!head || head->ref != std::string(branch_ref_prefix) + *expected))
        return refuse(PullError::Kind::BranchChanged, PullStep::Rebase,
                      shown(s) + " was switched to another branch during the pull; nothing was"
                                 " rebased",
                      report);
    const std::string upstream = "origin/" + branch;
    if (head && head->commit.empty() && head->ref.starts_with(branch_ref_prefix)) {
        auto checked = s.git({"checkout", "-q", "--no-track", "-b",
                              head->ref.substr(branch_ref_prefix.size()), upstream},
                             s.options().command_limit);
        s.record(checked);
        if (!checked) return git_failed(s, std::move(checked.error()), PullStep::Rebase, report);
        report.checked_out = true;
        return {};
    }
    if (keep_in_place && head && s.dirs() && s.options().replay_away) {
        auto away = update_away(s, branch, report);
        if (!away) return std::unexpected(std::move(away.error()));
        if (*away == AwayOutcome::Done) return {};
    }
    if (keep_in_place && head) {
        const auto moved = fast_forward(s, upstream, report);
        if (!moved) return std::unexpected(std::move(moved.error()));
        if (*moved) return {};
        // Commits of its own to replay: the rebase needs a clean worktree.
        if (auto stashed = stash(s, report); !stashed) return stashed;
    }
    std::optional<detail::RebaseMark> mark;
    if (s.dirs() && head) {
        mark = detail::RebaseMark{head->ref.empty() ? "detached HEAD" : head->ref, head->commit,
                                  detail::file_system_now(s.dirs()->git_dir), std::nullopt,
                                  std::nullopt};
        if (!detail::write_rebase_mark(*s.dirs(), *mark)) mark.reset();
    }
    std::vector<std::string> args{"rebase"};
    if (s.options().own_commits_win) args.insert(args.end(), {"-X", "theirs"});
    args.push_back(upstream);
    // A rebase behind a slow hook or checkout filter gets longer next time,
    // as the fetch and the abort do, rather than failing the same way for ever.
    const GrowingLimit rebase_limit(s, rebase_limit_name, s.options().command_limit,
                                    s.options().max_abort_limit);
    const auto limit = rebase_limit.current();
    auto rebased = s.git(std::move(args), limit);
    const bool stopped = s.dirs() && detail::rebase_state_dir(*s.dirs());
    if (mark && stopped) {
        mark->stopped = detail::file_system_now(s.dirs()->git_dir);
        (void)detail::write_rebase_mark(*s.dirs(), *mark);
    } else if (mark) {
        detail::remove_rebase_mark(*s.dirs());
    }
    s.record(rebased);
    if (rebased) {
        rebase_limit.succeeded();
        return {};
    }
    const bool timed_out = std::holds_alternative<GitRunError::Timeout>(rebased.error().kind);
    auto failure = git_failed(s, std::move(rebased.error()), PullStep::Rebase, report);
    if (timed_out) {
        failure.error().limit = limit;
        failure.error().next_limit = rebase_limit.ran_out(limit);
        const auto helpers = checkout_helpers(s);
        if (!helpers.empty()) failure.error().message = helpers + " ran while files were checked out";
    }
    if (stopped && is_nonzero(*failure.error().git) &&
        failure.error().kind == PullError::Kind::GitFailed) {
        // For the person: which files wait for them. A rebase that stopped
        // with none unmerged stopped for another cause (a commit that could
        // not be signed, a hook that refused): git's own words say which.
        if (auto unmerged = s.git({"diff", "--name-only", "--diff-filter=U"}, s.options().command_limit))
            failure.error().conflicts = split_nonempty(*unmerged, '\n');
        if (!failure.error().conflicts.empty()) failure.error().kind = PullError::Kind::Conflict;
    }
    return failure;
}

std::expected<bool, PullError> look(Session& s, const std::string& branch,
                                    const std::optional<RebaseMark>& ours, PullReport& report) {
    const std::string ref = std::string(branch_ref_prefix) + branch;
    auto listed = s.git(asking_origin(s, {"ls-remote", "--exit-code", "origin", ref}), s.options().fetch_limit,
                        asking_origin_env(s));
    if (!listed) {
        const auto* nz = std::get_if<GitRunError::Nonzero>(&listed.error().kind);
        // "--exit-code": 2 when origin has no such ref.
        const bool no_such_ref = nz != nullptr && nz->exit_code == 2;
        auto failure = git_failed(s, std::move(listed.error()), PullStep::Fetch, report);
        failure.error().step = PullStep::Look;
        // A branch origin does not have (a person's local branch) is nothing
        // to sync rather than a failed sync: no count, no backing off.
        if (no_such_ref) {
            failure.error().kind = PullError::Kind::NoSuchBranch;
            return failure;
        }
        return recorded(s, std::move(failure));
    }
    const std::string tip = listed->substr(0, listed->find('\t'));
    report.origin_tip = tip;
    // Commits that conflicted with origin's, told of once: nothing to do
    // until origin's tip or HEAD moves.
    if (!ours && s.options().replay_away && s.dirs())
        if (auto still = commits_still_conflict(s, tip); still && s.options().wait_for_person) {
            still->done = report;
            return std::unexpected(std::move(*still));
        }
    LookFacts facts{tip, std::nullopt, s.options().wait_for_person, s.options().skip_when_up_to_date, {}, {}, {}};
    if (ours) {
        std::string onto;
        if (const auto state = s.dirs() ? rebase_state_dir(*s.dirs()) : std::nullopt)
            std::ifstream(*state / "onto") >> onto;
        facts.stopped_onto = onto;
    }
    const auto known = s.dirs() ? s.own_file(holds_name) : std::nullopt;
    if (!ours && s.options().skip_when_up_to_date && s.dirs()) {
        facts.fetched_tip = read_ref(*s.dirs(), "refs/remotes/origin/" + branch);
        if (const auto head = read_head(*s.dirs())) facts.head = head->commit;
        // A branch with commits of its own holds origin's tip after every
        // pull: the answer is kept beside the branch, so an idle tick stays
        // one git.
        if (known) facts.remembered = first_line_of_text(read_own_file(*known).value_or(std::string()));
    }
    switch (decide_look(facts)) {
        case LookDecision::WaitForRebase:
            return refuse(PullError::Kind::WaitingForPerson, PullStep::Look, "a rebase stopped in " + shown(s),
                          report);
        case LookDecision::Pull: return false;
        case LookDecision::AskGit:
            if (!s.git({"merge-base", "--is-ancestor", tip, "HEAD"}, s.options().command_limit)) return false;
            break;
        case LookDecision::UpToDate: break;
    }
    const std::string pair = *facts.head + " " + tip;
    if (known && facts.remembered != pair && *facts.head != tip)
        (void)write_own_file(*known, pair + '\n');
    report.skipped = true;
    report.arrived = 0;
    s.record(std::string());
    return true;
}

std::future<std::optional<std::uint64_t>> count_arrived(const Session& s, const std::string& branch,
                                                        const std::optional<std::string>& old_head) {
    std::vector<std::string> args{"rev-list", "--count", "refs/remotes/origin/" + branch};
    if (old_head && !old_head->empty()) args.push_back("^" + *old_head);
    auto count = [&s, args]() -> std::optional<std::uint64_t> {
        const auto text = s.query(args);
        std::uint64_t n = 0;
        if (!text || std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc{})
            return std::nullopt;
        return n;
    };
    try {
        return std::async(std::launch::async, count);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, count);
    }
}

namespace {

// The files of a stash entry: its tracked changes, and its untracked files.
struct EntryFiles {
    std::vector<std::string> tracked;
    std::vector<std::string> untracked;
};

std::optional<EntryFiles> files_of(const Session& s, const std::string& id) {
    EntryFiles files;
    const auto tracked = s.query({"diff", "--name-only", id + "^1", id});
    if (!tracked) return std::nullopt;
    files.tracked = split_nonempty(*tracked, '\n');
    if (s.query({"rev-parse", "-q", "--verify", id + "^3"})) {
        const auto untracked = s.query({"ls-tree", "-r", "--name-only", id + "^3"});
        if (!untracked) return std::nullopt;
        files.untracked = split_nonempty(*untracked, '\n');
    }
    return files;
}

}  // namespace

void restore(Session& s, const std::optional<std::string>& old_head, PullReport& report) {
    // Files set aside alone and merged back by the replay are settled there.
    if (!report.stashed || report.merged_back || !old_head || old_head->empty()) return;
    const std::string& id = *report.stashed;
    const auto files = files_of(s, id);
    const auto arrived = s.query({"diff", "--name-only", *old_head, "HEAD"});
    if (!files || !arrived) return;
    // A change to a file that also arrived could only come back with
    // conflict markers, and an untracked file only over one that arrived:
    // the whole entry then stays where it is, for the person to take back.
    const auto came = split_nonempty(*arrived, '\n');
    std::vector<std::string> overlap;
    for (const auto& f : files->tracked)
        if (std::find(came.begin(), came.end(), f) != came.end()) overlap.push_back(f);
    const fs::path top(s.dir());
    for (const auto& f : files->untracked) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(top / path_from_text(f), ec))) overlap.push_back(f);
    }
    if (!overlap.empty()) {
        report.left_in_stash = std::move(overlap);
        return;
    }
    // The index as it was, where it applies; else the changes unstaged.
    if (!s.git({"stash", "apply", "-q", "--index", id}, s.options().command_limit) &&
        !s.git({"stash", "apply", "-q", id}, s.options().command_limit))
        return;
    (void)drop_stash_entry([&s](std::vector<std::string> args) { return s.git(std::move(args), s.options().command_limit); },
                           id);
    report.restored = true;
}

std::optional<std::string> record_worktree(const Session& s, const PullReport& report, const PullError* error) {
    if (!records_worktree_outcome(error)) return std::nullopt;
    WorktreeOutcome outcome{report, error, std::nullopt, shown(s)};
    if (error != nullptr && error->kind == PullError::Kind::Conflict) {
        // git's own file, not one of ours: read where git keeps it.
        std::ifstream onto_file(s.dirs() ? s.dirs()->git_dir / "rebase-merge" / "onto" : fs::path());
        if (std::string onto; onto_file >> onto) outcome.stopped_onto = onto;
    }
    const std::string now = now_timestamp();
    return s.update_worktree([&](WorktreeRecord& r) { apply_worktree_outcome(r, outcome, now); });
}

}  // namespace kiv::detail
