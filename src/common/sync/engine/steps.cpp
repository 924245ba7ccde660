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
#include "sync/policy/porcelain.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/policy/worktree_record.hpp"
#include "sync/engine/replay.hpp"
#include "sync/engine/worktree_update.hpp"
#include "sync/engine/stash_entry.hpp"
#include "sync/engine/update_support.hpp"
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
    // git writes its progress to a pipe only when asked; the limit is on
    // silence, and the progress is what keeps a live transfer from looking silent.
    if (s.options().fetch_progress || s.options().progress) {
        args.insert(args.begin() + 1, "--progress");
        // Below fetch.unpackLimit objects git unpacks what arrives with a
        // program that draws no progress on a pipe: a large file alone would
        // arrive in silence. Kept as a pack, it arrives with "Receiving objects".
        args.insert(args.begin(), {"-c", "fetch.unpackLimit=1"});
    }
    auto fetched = s.git_while_heard(asking_origin(s, std::move(args)), limit, asking_origin_env(s));
    if (!fetched) {
        const auto* t = std::get_if<GitRunError::Timeout>(&fetched.error().kind);
        const bool overall = t != nullptr && t->overall;
        auto failure = git_failed(s, std::move(fetched.error()), PullStep::Fetch, report);
        if (failure.error().kind == PullError::Kind::Timeout) {
            failure.error().limit = overall ? s.options().fetch_overall_limit : limit;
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

// The rebase's own record of where it began, as git wrote it: what HEAD
// named when git read it, whatever the person committed just before.
void mark_from_state(const fs::path& state, RebaseMark& mark) {
    std::string head_name, orig;
    std::ifstream(state / "head-name") >> head_name;
    std::ifstream(state / "orig-head") >> orig;
    if (!head_name.empty()) mark.head_name = head_name == "detached" ? "detached HEAD" : head_name;
    if (is_object_id(orig)) mark.orig = orig;
}

// Every path the update writes: those that differ between HEAD and
// origin's tip (the rebase checks out origin's tip first) and those each of
// the branch's own commits touches (it replays them one by one).
std::expected<std::vector<std::string>, GitRunError> written_paths(Session& s, const std::string& upstream,
                                                                   bool replays_own) {
    const auto limit = s.options().command_limit;
    auto differ = s.git({"diff", "--name-only", "-z", "--no-renames", "HEAD", upstream, "--"}, limit);
    if (!differ) return std::unexpected(std::move(differ.error()));
    auto paths = split_nonempty(*differ, '\0');
    if (replays_own) {
        auto own = s.git({"log", "--format=", "--name-only", "-z", "--no-renames", "HEAD", "^" + upstream, "--"}, limit);
        if (!own) return std::unexpected(std::move(own.error()));
        for (auto& p : split_nonempty(*own, '\0')) paths.push_back(std::move(p));
    }
    for (auto& p : paths)
        if (!p.empty() && p.front() == '\n') p.erase(0, 1);  // log's line between commits
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

}  // namespace

std::expected<InTheWay, GitRunError> in_the_way(Session& s, const std::string& upstream, bool replays_own) {
    auto written = written_paths(s, upstream, replays_own);
    if (!written) return std::unexpected(std::move(written.error()));
    std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=all"};
    if (const auto& own = s.own_files_exclusion()) args.insert(args.end(), {"--", ".", *own});
    auto status = s.git(std::move(args), s.options().command_limit);
    if (!status) return std::unexpected(std::move(status.error()));
    const auto writes = [&](const std::string& p) {
        return !p.empty() && std::binary_search(written->begin(), written->end(), p);
    };
    InTheWay way;
    for (auto& entry : parse_porcelain_v2(*status)) {
        const bool staged = entry.kind != '?' && (entry.xy.empty() || entry.xy.front() != '.');
        if (staged || entry.kind == 'u' || writes(entry.path) || writes(entry.original_path)) {
            way.set_aside.push_back(entry.path);
            if (!entry.original_path.empty()) way.set_aside.push_back(entry.original_path);
            if (entry.kind != '?') {
                way.tracked_aside.push_back(entry.path);
                if (!entry.original_path.empty()) way.tracked_aside.push_back(entry.original_path);
            }
        } else if (entry.kind != '?') {
            way.left.push_back(entry.path);
        }
    }
    return way;
}

std::string literal_pathspecs(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& p : paths) text += ":(literal)" + p + '\0';
    return text;
}

// Tells git, or stops telling it, to leave `paths` be. The list is kept in
// a file of ours while the bits are set, so that whichever pull finds the
// rebase ended (or a pull after a kill) shows them to git again.
std::expected<void, GitRunError> leave_be(Session& s, const std::vector<std::string>& paths, bool on) {
    if (paths.empty()) return {};
    const auto record = s.own_file(left_in_place_name);
    std::string list;
    for (const auto& p : paths) list += p + '\0';
    // Those left be before (by the rebase, now by its abort) stay listed.
    const std::string earlier = on && record ? read_own_file(*record).value_or("") : std::string();
    if (on && (!record || !write_own_file(*record, earlier + list)))
        return std::unexpected(GitRunError{GitRunError::Io{std::make_error_code(std::errc::io_error)}});
    auto set = must(s.output({"update-index", on ? "--skip-worktree" : "--no-skip-worktree", "-z", "--stdin"},
                             s.options().command_limit, list));
    if (!set) return std::unexpected(std::move(set.error()));
    if (!on && record) {
        std::error_code ec;
        fs::remove(*record, ec);
    }
    return {};
}

namespace {

// The files git must write, set aside alone: the person's other files,
// tracked or not, stay where they are.
std::expected<void, PullError> stash_in_the_way(Session& s, const std::vector<std::string>& paths,
                                                PullReport& report) {
    if (paths.empty()) return {};
    const auto before = s.dirs() ? detail::stash_top(*s.dirs()) : std::nullopt;
    auto stashed = must(s.output({"stash", "push", "--include-untracked", "-m", std::string(set_aside_message),
                                  "--pathspec-from-file=-", "--pathspec-file-nul"},
                                 s.options().command_limit, literal_pathspecs(paths)));
    report.stashed = new_stash_entry(s, before);
    if (report.stashed) report.stashed_as = "stash@{0}";
    if (!stashed) {
        if (is_identity_error(stashed.error()))
            return recorded(s, git_failed(s, std::move(stashed.error()), PullStep::Stash, report));
        auto failure = git_failed(s, std::move(stashed.error()), PullStep::Stash, report);
        failure.error().message = "kiv could not set your uncommitted changes aside; nothing was pulled";
        return recorded(s, std::move(failure));
    }
    return {};
}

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
        auto way = in_the_way(s, upstream, true);
        if (!way) return git_failed(s, std::move(way.error()), PullStep::Stash, report);
        if (auto stashed = stash_in_the_way(s, way->set_aside, report); !stashed)
            return std::unexpected(std::move(stashed.error()));
        merged = s.git({"merge", "--ff-only", "-q", upstream}, limit);
    }
    s.record(merged);
    if (!merged) return git_failed(s, std::move(merged.error()), PullStep::Rebase, report);
    report.fast_forwarded = true;
    return true;
}

}  // namespace

void show_left_in_place(Session& s) {
    if (!s.dirs() || rebase_state_dir(*s.dirs())) return;
    const auto record = s.own_file(left_in_place_name);
    if (!record) return;
    const auto list = read_own_file(*record);
    if (!list) return;
    (void)leave_be(s, split_nonempty(*list, '\0'), false);
}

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
        // Commits of its own to replay. git rebase starts only over a clean
        // index and worktree: what it writes is set aside, and the rest is
        // left be by git while the rebase stands, never moved.
        auto way = in_the_way(s, upstream, true);
        if (!way) return git_failed(s, std::move(way.error()), PullStep::Stash, report);
        if (auto stashed = stash_in_the_way(s, way->set_aside, report); !stashed) return stashed;
        if (auto hidden = leave_be(s, way->left, true); !hidden) {
            (void)leave_be(s, way->left, false);
            return git_failed(s, std::move(hidden.error()), PullStep::Stash, report);
        }
    }
    // The mark names what the person cannot move while the rebase runs:
    // the branch (a rebase moves it only when it completes) and the time.
    // The commit HEAD names is read anew here, and for a branch not written
    // at all: the person may commit between this look and git's own, and a
    // mark that held the older commit would disown kiv's rebase for good.
    // Once git has written its state, the mark takes the rebase's own
    // orig-head from there.
    const auto starting = s.dirs() ? detail::read_head(*s.dirs()) : std::nullopt;
    std::optional<detail::RebaseMark> mark;
    if (s.dirs() && starting) {
        mark = detail::RebaseMark{starting->ref.empty() ? "detached HEAD" : starting->ref,
                                  starting->ref.empty() ? starting->commit : std::string(),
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
    // Once the rebase has ended, the files git left be show again; a rebase
    // that stopped keeps them so until it ends, so that the person's
    // 'git rebase --continue' goes on over them.
    show_left_in_place(s);
    const auto state = s.dirs() ? detail::rebase_state_dir(*s.dirs()) : std::nullopt;
    const bool stopped = state.has_value();
    if (mark && stopped) {
        mark->stopped = detail::file_system_now(s.dirs()->git_dir);
        mark_from_state(*state, *mark);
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
