// Taking up a rebase that an earlier pull left stopped: keep what the
// person did on it, then abort it, or clear it when git no longer can.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include <utility>

#include <kiv/sync/bookkeeping.hpp>
#include <kiv/sync/rebase_state.hpp>
#include <kiv/text/text.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/engine/steps.hpp"
#include "sync/engine/update_support.hpp"

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;
using GitResult = std::expected<std::string, GitRunError>;

// The abort resets the index and the tracked files, and with them whatever
// the person did since the rebase stopped: hand-resolved conflicts, other
// edits. It also refuses to run over untracked files in its way (a file of
// a commit not yet replayed, written by hand or by a rebase that was killed
// half-way), which would leave the rebase there for ever. So everything is
// stashed first, untracked files included. git stash refuses unmerged
// paths, so the changes are staged, but in a copy of the index: the person's
// own index, conflict stages and all, is left exactly as it is. Returns the
// entry made, if any. With `only`, just the paths it names are kept: those
// the abort writes; the person's other files are left be and stay.
std::expected<std::optional<std::string>, GitRunError> keep_work_before_abort(Session& s,
                                                                              const InTheWay* only = nullptr) {
    if (only && only->set_aside.empty()) return std::nullopt;
    const auto scratch = s.own_file(scratch_index_name);
    if (!scratch) return std::nullopt;
    std::error_code ec;
    const fs::path index = scratch->parent_path() / "index";
    if (!fs::is_regular_file(index, ec)) return std::nullopt;  // nothing tracked, nothing to lose
    // Copied into a new file of ours: a link planted under the scratch name
    // is replaced, never written through.
    if (auto copied = copy_to_own_file(index, *scratch); !copied)
        return std::unexpected(GitRunError{GitRunError::Io{copied.error()}});
    const RemoveOnExit remove_scratch(*scratch);

    const GitEnvironment env = {{"GIT_INDEX_FILE", scratch->string()}};
    const auto limit = s.options().command_limit;
    const auto& own = s.own_files_exclusion();
    const auto before = s.dirs() ? detail::stash_top(*s.dirs()) : std::nullopt;
    if (only) {
        const std::string tracked = literal_pathspecs(only->tracked_aside);
        const std::vector<std::string> from_input{"--pathspec-from-file=-", "--pathspec-file-nul"};
        if (!tracked.empty()) {
            std::vector<std::string> add{"add", "-u"};
            add.insert(add.end(), from_input.begin(), from_input.end());
            if (auto added = must(s.output(std::move(add), limit, tracked, env)); !added)
                return std::unexpected(std::move(added.error()));
        }
        std::vector<std::string> push{"stash", "push", "--include-untracked", "-m", std::string(kept_before_abort_message)};
        push.insert(push.end(), from_input.begin(), from_input.end());
        if (auto stashed = must(s.output(std::move(push), limit, literal_pathspecs(only->set_aside), env)); !stashed)
            return std::unexpected(std::move(stashed.error()));
        if (!tracked.empty()) {
            std::vector<std::string> reset{"reset", "-q"};
            reset.insert(reset.end(), from_input.begin(), from_input.end());
            if (auto reset_done = must(s.output(std::move(reset), limit, tracked)); !reset_done)
                return std::unexpected(std::move(reset_done.error()));
        }
        return new_stash_entry(s, before);
    }
    if (auto added = s.git(with_own_files_left_out({"add", "-u"}, own), limit, env); !added)
        return std::unexpected(std::move(added.error()));
    // With nothing to keep, git says so and succeeds.
    auto stashed = s.git(with_own_files_left_out({"stash", "push", "--include-untracked", "-m",
                                                  std::string(kept_before_abort_message)},
                                                 own),
                         limit, env);
    if (!stashed) return std::unexpected(std::move(stashed.error()));
    // The stash left the worktree at HEAD by the copy; the person's index
    // must say the same, or a file HEAD tracks and that index does not would
    // count as untracked and stop the abort once more.
    if (auto reset = s.git({"reset", "-q"}, limit); !reset)
        return std::unexpected(std::move(reset.error()));
    return new_stash_entry(s, before);
}

std::string compact_now() {
    std::string t = now_timestamp();
    std::erase(t, '-');
    std::erase(t, ':');
    return t;
}

// Commits made on the detached HEAD of a stopped rebase (the person's
// resolutions, with "git rebase --continue" or "git commit") are on no
// branch: the abort would leave them to the reflog alone. Before it, every
// commit HEAD holds whose change the branch does not hold is kept under a
// ref. Replays that merely copy the branch's commits need no keeping; when
// git cannot tell, HEAD is kept all the same.
std::expected<std::optional<std::string>, GitRunError> keep_commits(
    Session& s, const fs::path& state_dir, const std::string& upstream) {
    const auto head = s.dirs() ? detail::read_head(*s.dirs()) : std::nullopt;
    if (!head || head->commit.empty() || head->commit == upstream || upstream.empty())
        return std::nullopt;
    std::vector<std::string> cherry{"cherry", upstream, head->commit};
    std::ifstream onto_file(state_dir / "onto");
    if (std::string onto; std::getline(onto_file, onto) && !onto.empty()) cherry.push_back(onto);
    const auto listed = s.git(cherry, s.options().command_limit);
    if (listed && !listed->starts_with('+') && !contains(*listed, "\n+")) return std::nullopt;
    const std::string ref = std::string(kept_ref_prefix) + compact_now() + "-" + head->commit.substr(0, 12);
    if (auto made = s.git({"update-ref", ref, head->commit}, s.options().command_limit); !made)
        return std::unexpected(std::move(made.error()));
    return ref;
}

// The state of a rebase that a git ended while it was writing it: git's own
// abort fails on it, and every later git would call the worktree "rebasing".
// It is ours (marked), so it goes, and HEAD goes back to where the rebase
// started: the branch, which a rebase moves only when it completes. The
// person's work was kept before.
std::expected<void, GitRunError> clear_broken_rebase(Session& s, const fs::path& state_dir,
                                                     const detail::RebaseMark& mark) {
    const auto limit = s.options().command_limit;
    (void)s.git({"rebase", "--quit"}, limit);
    std::error_code ec;
    if (fs::exists(state_dir, ec)) fs::remove_all(state_dir, ec);
    if (ec) return std::unexpected(GitRunError{GitRunError::Io{ec}});
    GitResult moved = mark.head_name.starts_with(branch_ref_prefix)
                          ? s.git({"symbolic-ref", "HEAD", mark.head_name}, limit)
                          : s.git({"update-ref", "--no-deref", "HEAD", mark.orig}, limit);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (auto reset = s.git({"reset", "-q", "--hard"}, limit); !reset)
        return std::unexpected(std::move(reset.error()));
    return {};
}

// What the person did to HEAD since kiv's rebase last moved it, from HEAD's
// reflog: nothing, commits on top of it, or a reset (or anything else that
// moved HEAD elsewhere).
enum class PersonMoved { Nothing, Committed, Reset };

struct SinceTheStop {
    PersonMoved moved = PersonMoved::Nothing;
    std::uint64_t commits = 0;
    std::string head;
};

SinceTheStop since_the_stop(Session& s, const fs::path& state_dir, const detail::RebaseMark& mark) {
    SinceTheStop since;
    const auto limit = s.options().command_limit;
    const auto head = s.dirs() ? read_head(*s.dirs()) : std::nullopt;
    // Only on the detached HEAD a rebase works on.
    if (!head || !head->ref.empty() || head->commit.empty()) return since;
    const auto log = s.git({"log", "-g", "-n", "200", "--format=%H%x09%gs", "HEAD"}, limit);
    if (!log) return since;
    bool reset = false;
    bool found_rebase = false;
    std::string at_stop;
    for (const auto& line : split_nonempty(*log, '\n')) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string_view subject = std::string_view(line).substr(tab + 1);
        if (subject.starts_with("rebase")) {
            found_rebase = true;
            at_stop = line.substr(0, tab);
            break;
        }
        if (subject.starts_with("commit")) ++since.commits;
        else reset = true;
    }
    if (!found_rebase) return since;
    if (since.commits == 0 && !reset) {
        // kiv's own keep before an abort that then failed leaves the same
        // state: only a rebase kiv never took up counts.
        if (mark.kept) return since;
        // A reset to where HEAD already was (origin's tip, where the rebase
        // stopped on its first commit) leaves no reflog entry, but throws
        // the stopped commit's changes away: the index and tracked files
        // are HEAD's again, no conflict left, with a commit still pending.
        std::error_code ec;
        const bool pending = fs::exists(state_dir / "author-script", ec);
        const auto unmerged = s.git({"ls-files", "-u"}, limit);
        if (!pending || !unmerged || !unmerged->empty() || !s.git({"diff", "--quiet", "HEAD", "--"}, limit))
            return since;
        since.head = head->commit;
        since.moved = PersonMoved::Reset;
        return since;
    }
    since.head = head->commit;
    const bool on_top = s.git({"merge-base", "--is-ancestor", at_stop, head->commit}, limit).has_value();
    since.moved = !reset && on_top && since.commits > 0 ? PersonMoved::Committed : PersonMoved::Reset;
    // git commits nothing over a conflict: one that still stands came after
    // the person's commits (made while git was still replaying), and only
    // the abort, which keeps them under a ref, can take the rebase up.
    if (since.moved == PersonMoved::Committed)
        if (const auto unmerged = s.git({"ls-files", "-u"}, limit); !unmerged || !unmerged->empty())
            since.moved = PersonMoved::Nothing;
    return since;
}

// The person reset HEAD on kiv's stopped rebase: the rebase ends where they
// put HEAD, and the branch goes there (only from where the rebase began),
// the worktree as they left it.
std::expected<bool, GitRunError> end_where_reset(Session& s, const detail::RebaseMark& mark, const std::string& to,
                                                 PullReport& report) {
    const auto limit = s.options().command_limit;
    if (!mark.head_name.starts_with(branch_ref_prefix) || mark.orig.empty()) return false;
    if (auto quit = s.git({"rebase", "--quit"}, limit); !quit) return std::unexpected(std::move(quit.error()));
    if (auto moved = s.git({"update-ref", "-m", "kiv: the rebase ended where you reset it", mark.head_name, to,
                            mark.orig},
                           limit);
        !moved)
        return std::unexpected(std::move(moved.error()));
    if (auto attached = s.git({"symbolic-ref", "HEAD", mark.head_name}, limit); !attached)
        return std::unexpected(std::move(attached.error()));
    // The commits the reset left behind stay reachable, should it have
    // been meant for the one stopped commit alone.
    if (const auto left = s.git({"rev-list", "-1", mark.orig, "--not", to}, limit); left && !left->empty()) {
        const std::string ref = std::string(kept_ref_prefix) + compact_now() + "-" + mark.orig.substr(0, 12);
        if (s.git({"update-ref", ref, mark.orig}, limit)) report.kept_commits = ref;
    }
    return true;
}

}  // namespace

// Whether git was ended while it wrote the rebase's state: a file every
// state holds is missing, or the commit of where it began or onto what is
// not yet in its file (git's abort then fails on "invalid orig-head").
namespace {
bool state_cut_short(const fs::path& state_dir) {
    if (detail::rebase_state_broken(state_dir)) return true;
    for (const char* name : {"orig-head", "onto"}) {
        std::string id;
        std::ifstream(state_dir / name) >> id;
        if (!is_object_id(id)) return true;
    }
    return false;
}
}  // namespace

// Takes up the rebase that an earlier pull left stopped. What the person did
// on it stands: commits on top go onto the branch as the rebase finishes, a
// reset is where the rebase ends. Otherwise it keeps the person's work (once
// per stopped rebase, so aborts that run out of time pile up no entries of
// half-reset files) and the commits made on it, then aborts it.

std::expected<void, PullError> recover_marked(Session& s, const fs::path& state_dir,
                                              detail::RebaseMark mark, PullReport& report) {
    const auto& dirs = *s.dirs();
    // What the person did on the stopped rebase is never undone by an
    // abort: a reset is honoured where it put HEAD, and commits go onto the
    // branch with the rebase, finished as their own git would finish it.
    // Only for a pull that keeps the person's work in place: pull_branch
    // takes up a stopped rebase as it always has, by its abort.
    if (const SinceTheStop since = s.options().keep_work_in_place ? since_the_stop(s, state_dir, mark) : SinceTheStop{};
        since.moved != PersonMoved::Nothing) {
        if (since.moved == PersonMoved::Reset) {
            auto ended = end_where_reset(s, mark, since.head, report);
            if (!ended) return recorded(s, git_failed(s, std::move(ended.error()), PullStep::Recover, report));
            if (*ended) {
                detail::remove_rebase_mark(dirs);
                show_left_in_place(s);
                report.honoured_reset = since.head;
                return {};
            }
        } else {
            auto kept_refs = keep_commits(s, state_dir, mark.orig.empty() ? mark.head_name : mark.orig);
            if (kept_refs && *kept_refs) report.kept_commits = *kept_refs;
            // git goes on only over a clean index and tracked files: what the
            // person changed since their commit is kept in a named entry
            // (untracked files stay where they are).
            if (!s.git({"diff", "--quiet", "HEAD", "--"}, s.options().command_limit)) {
                const auto before = stash_top(dirs);
                (void)s.git({"stash", "push", "-q", "-m", std::string(kept_before_abort_message)},
                            s.options().command_limit);
                if ((report.kept_before_abort = new_stash_entry(s, before))) report.kept_before_abort_as = "stash@{0}";
            }
            auto continued = s.git({"-c", "core.editor=true", "rebase", "--continue"}, s.options().abort_limit);
            if (!detail::rebase_state_dir(dirs)) {
                detail::remove_rebase_mark(dirs);
                show_left_in_place(s);
                s.record(continued);
                if (!continued) return recorded(s, git_failed(s, std::move(continued.error()), PullStep::Recover, report));
                report.carried_commits = since.commits;
                // All on the branch now: the ref kept in case is not needed.
                if (report.kept_commits)
                    (void)s.git({"update-ref", "-d", *report.kept_commits}, s.options().command_limit);
                report.kept_commits.reset();
                return {};
            }
            // Stopped again on a later commit of the branch's: kiv's rebase
            // still, waiting for the person once more.
            mark.stopped = file_system_now(dirs.git_dir);
            (void)detail::write_rebase_mark(dirs, mark);
            report.carried_commits = since.commits;
            auto failure = continued ? git_failed(s, GitRunError{GitRunError::Nonzero{"", 1, 0}}, PullStep::Recover, report)
                                     : git_failed(s, std::move(continued.error()), PullStep::Recover, report);
            if (auto unmerged = s.git({"diff", "--name-only", "--diff-filter=U"}, s.options().command_limit))
                failure.error().conflicts = split_nonempty(*unmerged, '\n');
            failure.error().kind = PullError::Kind::Conflict;
            failure.error().step = PullStep::Rebase;
            return recorded(s, std::move(failure));
        }
    }
    const GrowingLimit abort_limit(s, abort_limit_name, s.options().abort_limit,
                                   s.options().max_abort_limit);
    // Whatever the person saved since the last keep is kept too: an
    // untracked file saved again between the keep and the abort would
    // otherwise stop every later abort. Only after an abort that ran out of
    // time is nothing kept again: the files are then half reset by git, not
    // the person's work.
    const bool half_reset = mark.kept && abort_limit.current() > s.options().abort_limit;
    if (!half_reset) {
        // A pull that keeps the person's work in place keeps only what the
        // abort writes (back to where the rebase began), and has git leave
        // the person's other changed files be through it.
        std::optional<InTheWay> way;
        if (s.options().keep_work_in_place) {
            const std::string began = mark.orig.empty() ? mark.head_name : mark.orig;
            if (auto found = in_the_way(s, began, false)) {
                if (leave_be(s, found->left, true)) way = std::move(*found);
                else (void)leave_be(s, found->left, false);
            }
        }
        auto kept = keep_work_before_abort(s, way ? &*way : nullptr);
        if (!kept) return recorded(s, git_failed(s, std::move(kept.error()), PullStep::Recover, report));
        if (*kept || !mark.kept) mark.kept = kept->value_or(mark.kept.value_or(""));
        (void)detail::write_rebase_mark(dirs, mark);
    }
    if (!mark.kept->empty()) report.kept_before_abort = *mark.kept;
    auto commits = keep_commits(s, state_dir, mark.orig.empty() ? mark.head_name : mark.orig);
    if (!commits) return recorded(s, git_failed(s, std::move(commits.error()), PullStep::Recover, report));
    report.kept_commits = *commits;

    const auto limit = abort_limit.current();
    auto aborted = s.git({"rebase", "--abort"}, limit);
    s.count_abort();
    if (!aborted && detail::rebase_state_dir(dirs)) {
        const bool timed_out = std::holds_alternative<GitRunError::Timeout>(aborted.error().kind);
        if (timed_out) {
            auto failure = git_failed(s, std::move(aborted.error()), PullStep::Recover, report);
            failure.error().limit = limit;
            failure.error().next_limit = abort_limit.ran_out(limit);
            return recorded(s, std::move(failure));
        }
        if (!is_nonzero(aborted.error()) || !state_cut_short(state_dir))
            return recorded(s, git_failed(s, std::move(aborted.error()), PullStep::Recover, report));
        if (auto cleared = clear_broken_rebase(s, state_dir, mark); !cleared)
            return recorded(s, git_failed(s, std::move(cleared.error()), PullStep::Recover, report));
        report.cleared_broken_rebase = true;
    }
    abort_limit.succeeded();
    detail::remove_rebase_mark(dirs);
    // The person's files that git left be through the rebase and its abort.
    show_left_in_place(s);
    report.recovered_rebase = true;
    return {};
}

// After the person ended kiv's rebase themselves: a commit they made on its
// detached HEAD that 'git rebase --abort' left on no branch is kept under a
// ref, as recovery keeps it, so that no way out of kiv's rebase, the hint's
// own included, loses a commit. HEAD's reflog since the rebase began says
// what HEAD named meanwhile; the rebase's first entry names its onto, so
// the replays of the branch's own commits are told from the person's.
std::optional<std::string> keep_commits_left_on_no_branch(Session& s, const RebaseMark& mark) {
    const auto limit = s.options().command_limit;
    const auto log = s.git({"log", "-g", "--date=unix", "--format=%H%x09%gd%x09%gs", "HEAD"}, limit);
    if (!log) return std::nullopt;
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(mark.started.time_since_epoch()).count() - 1;
    std::vector<std::string> ids;
    std::string onto;
    for (const auto& line : split_nonempty(*log, '\n')) {
        const auto fields = split_nonempty(line, '\t');
        if (fields.size() < 3) continue;
        const std::size_t open = fields[1].find('{');
        long long when = 0;
        try {
            when = std::stoll(fields[1].substr(open == std::string::npos ? 0 : open + 1));
        } catch (const std::exception&) {
            continue;
        }
        if (when < since) break;
        ids.push_back(fields[0]);
        if (fields[2].starts_with("rebase") && contains(fields[2], "(start)")) onto = fields[0];
    }
    if (ids.empty() || onto.empty()) return std::nullopt;
    const std::string branch = mark.head_name.starts_with(branch_ref_prefix) ? mark.head_name : mark.orig;
    if (branch.empty()) return std::nullopt;
    // The newest commit HEAD named that no ref holds, if any: it holds every
    // commit made on the rebase before it.
    for (const auto& id : ids) {
        const auto loose = s.git({"rev-list", "-1", id, "--not", "--all"}, limit);
        if (!loose || loose->empty()) continue;
        const auto listed = s.git({"cherry", branch, id, onto}, limit);
        if (listed && !listed->starts_with('+') && !contains(*listed, "\n+")) return std::nullopt;
        const std::string ref = std::string(kept_ref_prefix) + compact_now() + "-" + id.substr(0, 12);
        if (!s.git({"update-ref", ref, id}, limit)) return std::nullopt;
        return ref;
    }
    return std::nullopt;
}

// Two ways to take up a rebase, kept apart on purpose. recover_marked is a
// pull's, under the worktree's lock, for a rebase it marked as its own: only
// there may a half-written state be cleared by hand, the keep happen once
// per stopped rebase, and the abort's limit grow after a time-out, since
// the mark says who started it and what was kept. recover_any_rebase is the
// library's recover_interrupted_rebase: any rebase, the person's too, with
// no mark to trust, so it keeps everything every time, never clears what
// git cannot abort, aborts within the caller's own limit, and reports git's
// error as it is.
std::expected<bool, GitRunError> recover_any_rebase(const fs::path& worktree,
                                                    const PullOptions& options) {
    if (!rebase_in_progress(worktree)) return false;
    Session s(worktree, options, std::nullopt, false);
    auto kept = keep_work_before_abort(s);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (const auto state = s.dirs() ? rebase_state_dir(*s.dirs()) : std::nullopt) {
        std::string orig;
        std::ifstream(*state / "orig-head") >> orig;
        if (auto commits = keep_commits(s, *state, orig); !commits)
            return std::unexpected(std::move(commits.error()));
    }
    auto aborted = s.git({"rebase", "--abort"}, options.abort_limit);
    count_aborted_rebase();
    // With the rebase still in place, the stash, fetch and rebase would fail
    // with texts that hide the cause; the abort's own error names it (a lock
    // file of another git, say).
    if (!aborted && rebase_in_progress(worktree)) return std::unexpected(std::move(aborted.error()));
    return true;
}


}  // namespace kiv::detail
