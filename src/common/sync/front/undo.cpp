#include <kiv/sync/undo.hpp>

#include <algorithm>
#include <system_error>

#include <kiv/sync/describe.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree_key.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/text/shown.hpp>

#include "file_lock/file_lock.hpp"
#include "settings_store/store_internal.hpp"
#include "sync/engine/session.hpp"
#include "text/path_text.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/engine/merge_record.hpp"
#include "sync/engine/step_support.hpp"
#include "sync/engine/steps.hpp"
#include "sync/engine/update_support.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_file.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Kind = UndoError::Kind;

std::unexpected<UndoError> refused(Kind kind, std::string message) {
    return std::unexpected(UndoError{kind, std::move(message)});
}

std::unexpected<UndoError> git_failed(const GitRunError& error, std::string_view what) {
    return refused(Kind::GitFailed, "git could not " + std::string(what) + ", and nothing was changed: " +
                                        diagnostic(error));
}

std::string what_it_was(const KivAction& a) {
    switch (a.kind) {
        case KivAction::Kind::Pull: return "the pull of " + a.time;
        case KivAction::Kind::Commit: return "kiv's commit " + short_commit(a.after) + " of " + a.time;
        case KivAction::Kind::Push: return "the push of " + a.time;
    }
    return {};
}

// Moves the branch from `from` to `to`, the files that differ first (git
// refuses where the person's changes stand in them), and the branch only if
// it still stands at `from`; otherwise the files go back. git's index lock
// is held from before the files change until the branch has moved, as in a
// pull's update: a commit of the person's meanwhile fails on it and is
// tried again, and never records the files of one tip over the other.
std::expected<void, UndoError> move_branch(detail::Session& s, const std::string& ref, const std::string& from,
                                           const std::string& to, const std::string& what) {
    const auto limit = s.options().command_limit;
    const auto crossed = [&](const GitRunError& error) -> std::unexpected<UndoError> {
        const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
        if (nz == nullptr) return git_failed(error, "update the files");
        return refused(Kind::Crossed, "undoing " + what + " would write files that hold changes of yours: " +
                                          nz->stderr_text + "commit or put them aside first; nothing was changed");
    };
    auto held = detail::HeldUpdate::take(s);
    if (!held) return crossed(held.error());
    if (const auto updated = held->read_tree(s, from, to, limit); !updated) return crossed(updated.error());
    if (!s.git({"update-ref", "-m", "kiv: undo", ref, to, from}, limit)) {
        // The index was never touched: the files go back to what it holds.
        (void)held->read_tree(s, to, from, limit);
        return refused(Kind::Crossed, "the branch moved while kiv undid " + what + "; nothing was changed");
    }
    // An index that cannot take git's new one (on Windows, a program holding
    // it open) is brought level by git, the files left alone.
    if (!held->commit()) (void)s.git({"read-tree", "-m", from, to}, limit);
    return {};
}

// The files where the pull wrote conflict markers of kiv's own, still as
// it wrote them, the person's version kept in the pull's set-aside entry:
// nothing in them is the person's, and the undo takes them back with the
// rest, the entry bringing the person's version back after.
std::vector<detail::MergedFile> own_markers(detail::Session& s, const KivAction& a) {
    std::vector<detail::MergedFile> files;
    const auto record = s.own_file(detail::merge_record_name);
    if (!a.set_aside || !record) return files;
    for (auto& row : detail::read_merge_record(*record)) {
        if (row.kind != detail::MergedFile::Kind::Conflicted || row.entry != *a.set_aside) continue;
        const auto blob = s.git({"--literal-pathspecs", "hash-object", "--", row.path}, s.options().command_limit);
        if (blob && *blob == row.merged) files.push_back(std::move(row));
    }
    return files;
}

// kiv's markers out of the way, each file as the pull's tip holds it; or,
// with `back`, the markers in again, as kiv wrote them.
bool put_markers(detail::Session& s, const std::vector<detail::MergedFile>& files, bool back) {
    const auto limit = s.options().command_limit;
    for (const auto& f : files) {
        if (!back) {
            if (!s.git({"--literal-pathspecs", "checkout", "-q", "--", f.path}, limit)) return false;
            continue;
        }
        const auto bytes = s.output({"cat-file", "blob", f.merged}, limit);
        if (!bytes || bytes->exit_code != 0) return false;
        if (!detail::write_worktree_file(s.worktree(), f.path, bytes->out)) return false;
    }
    return true;
}

// The commits of the branch that origin's tip lacks, as (id, message),
// newest first; nothing when git cannot tell.
std::optional<std::vector<std::pair<std::string, std::string>>> unpushed(detail::Session& s, const std::string& tip) {
    const auto listed = s.output({"log", "-z", "--format=%H%n%B", tip + "..HEAD", "--"}, s.options().command_limit);
    if (!listed || listed->exit_code != 0) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> commits;
    for (std::string_view text = listed->out; !text.empty();) {
        const auto end = std::min(text.find('\0'), text.size());
        const std::string_view one = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto line = std::min(one.find('\n'), one.size());
        commits.emplace_back(std::string(one.substr(0, line)), std::string(one.substr(std::min(line + 1, one.size()))));
    }
    return commits;
}

// The files kiv's commits since `tip` change, as git lists them (NUL
// between names), once nothing of the person's stands in the way of
// rewriting them: no operation of theirs, nothing they staged.
std::expected<GitOutput, UndoError> files_of_own_commits(detail::Session& s, const std::string& tip,
                                                                 std::chrono::nanoseconds limit) {
    if (detail::operation_under_way(*s.dirs()) != detail::Operation::None)
        return refused(Kind::Crossed, "an operation of yours (a rebase, merge or the like) stands; finish it first");
    const auto staged = s.output({"diff", "--cached", "--quiet", "HEAD", "--"}, limit);
    if (!staged || (staged->exit_code != 0 && staged->exit_code != 1))
        return refused(Kind::GitFailed, "git could not look at the index; nothing was changed");
    if (staged->exit_code == 1)
        return refused(Kind::Crossed, "you have staged changes ('git add'); commit them or unstage them first;"
                                      " nothing was changed");
    auto changed = s.output({"diff", "--name-only", "-z", tip, "HEAD", "--"}, limit);
    if (!changed || changed->exit_code != 0) return refused(Kind::GitFailed, "git could not list kiv's commits' files");
    return std::move(*changed);
}

// origin refused kiv's commits, and a refused push cannot be fixed by a
// new commit on top: every one of kiv's own that origin lacks goes back
// into the files together, the files untouched, for the person to fix.
// Nothing when that is not the case here: the last action is undone.
std::optional<std::expected<UndoReport, UndoError>> take_back_refused(const fs::path& top,
                                                                      std::chrono::nanoseconds limit) {
    const auto records = load_worktree_records();
    const auto record = records.find(worktree_key(top));
    if (record == records.end() || !record->second.push_stopped_ts) return std::nullopt;
    const auto dirs = detail::locate_git_dirs(top);
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    if (!head || !head->ref.starts_with(detail::branch_ref_prefix) || head->commit.empty()) return std::nullopt;
    const std::string branch = head->ref.substr(detail::branch_ref_prefix.size());
    const auto tip = detail::read_ref(*dirs, "refs/remotes/origin/" + branch);
    if (!tip || *tip == head->commit) return std::nullopt;

    auto taken = detail::take_pull_lock(top, std::chrono::seconds(10));
    if (!taken) return refused(Kind::Busy, "another kiv is at work in " + shown_path(top) + "; try again in a moment");
    std::optional<FileLock> lock = std::move(*taken);
    PullOptions options;
    options.command_limit = limit;
    detail::Session s(top, options, home_dir_unmade(), lock.has_value());
    const auto commits = unpushed(s, *tip);
    // The person's own commits, or origin's that the branch lacks, are not
    // kiv's to take back.
    if (!commits || commits->empty() ||
        !std::all_of(commits->begin(), commits->end(), [](const auto& c) { return is_kivs_commit(c.second); }))
        return std::nullopt;
    if (!s.git({"merge-base", "--is-ancestor", *tip, "HEAD"}, limit)) return std::nullopt;
    const auto changed = files_of_own_commits(s, *tip, limit);
    if (!changed) return std::unexpected(changed.error());
    UndoReport report{KivAction{KivAction::Kind::Commit, branch, *tip, head->commit}};
    std::string listed;
    for (std::string_view text = changed->out; !text.empty();) {
        const auto end = std::min(text.find('\0'), text.size());
        if (end > 0) {
            report.files.emplace_back(text.substr(0, end));
            listed += report.files.back() + '\0';
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    if (!s.git({"update-ref", "-m", "kiv: undo of commits origin refused", head->ref, *tip, head->commit}, limit))
        return refused(Kind::Crossed, "the branch moved while kiv undid its commits; nothing was changed");
    // The files stay as they are; the index takes back the commits' files,
    // so they show as changed and not staged.
    (void)s.output({"--literal-pathspecs", "reset", "-q", *tip, "--pathspec-from-file=-", "--pathspec-file-nul"},
                   limit, listed);
    report.action.files = report.files;
    report.refused_commits = commits->size();
    forget_action(top);
    return report;
}

// The file's name as git has it, from the worktree's top; nothing for one
// outside it.
std::optional<std::string> inside(const fs::path& top, const fs::path& file) {
    std::error_code ec;
    const fs::path whole = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) return std::nullopt;
    const fs::path base = fs::weakly_canonical(top, ec);
    if (ec) return std::nullopt;
    const fs::path rel = whole.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    // git names a file with '/' between folders, on every platform.
    std::string text = detail::path_text(rel);
    if constexpr (fs::path::preferred_separator != '/') std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::vector<std::string> nul_separated(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const auto end = std::min(text.find('\0'), text.size());
        if (end > 0) names.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return names;
}

// The tree of `head` with `path` as origin's `tip` holds it (or without
// it, where the tip has none), built in an index of kiv's own: the
// person's index and files are not touched.
std::expected<std::string, UndoError> tree_without(detail::Session& s, const std::string& tip,
                                                   const std::string& head, const std::string& path) {
    const auto limit = s.options().command_limit;
    const auto index = s.own_file("kiv-leave-out-index");
    if (!index) return refused(Kind::GitFailed, "kiv cannot write in the git directory; nothing was changed");
    const detail::RemoveOnExit remove_index(*index);
    const GitEnvironment env{{"GIT_INDEX_FILE", detail::path_text(*index)}};
    if (auto read = s.git({"read-tree", head}, limit, env); !read) return git_failed(read.error(), "read kiv's commits");
    if (auto reset = s.git({"--literal-pathspecs", "reset", "-q", tip, "--", path}, limit, env); !reset)
        return git_failed(reset.error(), "leave the file out");
    auto tree = s.git({"write-tree"}, limit, env);
    if (!tree) return git_failed(tree.error(), "write the new commit's tree");
    return std::move(*tree);
}

// The new commit of kiv's on `tip` with `tree`, worded and signed as the
// commits it takes the place of were.
std::expected<std::string, UndoError> commit_on(detail::Session& s, const std::string& tip, const std::string& tree,
                                                const std::vector<std::string>& files, std::string_view machine) {
    const auto limit = s.options().command_limit;
    const auto facts = read_share_facts(s.worktree(), limit);
    std::vector<std::string> args{"commit-tree", tree, "-p", tip};
    if (facts && facts->sign) args.push_back("-S");
    args.insert(args.end(), {"-F", "-"});
    const auto made = s.output(args, limit, commit_message(files, machine));
    if (!made) return git_failed(made.error(), "make the new commit");
    if (made->exit_code != 0) return refused(Kind::GitFailed, "git could not make the new commit: " + made->err);
    std::string commit = made->out;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) commit.pop_back();
    return commit;
}

}  // namespace

// origin said no to kiv's commits for one file in them; the rest is the
// person's work that every other machine waits for. A new commit on
// origin's tip takes what they held but that file, so that the next push
// carries no trace of it; the file stays in the worktree, and stays out
// of kiv's commits, which would only take it to origin's no again. The
// person names the file: origin's words are written for a person to read,
// in whatever form its checks chose, and a guess from them could leave out
// the wrong file and publish the one refused.
std::expected<LeftOutReport, UndoError> leave_out_and_commit_again(const fs::path& top, const fs::path& file,
                                                                   std::string_view machine,
                                                                   std::chrono::nanoseconds limit) {
    const auto path = inside(top, file);
    if (!path) return refused(Kind::NothingToUndo, shown_path(file) + " is not a file of " + shown_path(top));
    auto taken = detail::take_pull_lock(top, std::chrono::seconds(10));
    if (!taken) return refused(Kind::Busy, "another kiv is at work in " + shown_path(top) + "; try again in a moment");
    std::optional<FileLock> lock = std::move(*taken);
    PullOptions options;
    options.command_limit = limit;
    detail::Session s(top, options, home_dir_unmade(), lock.has_value());
    if (!s.dirs()) return refused(Kind::GitFailed, shown_path(top) + " is not a git worktree");
    const auto head = detail::read_head(*s.dirs());
    if (!head || !head->ref.starts_with(detail::branch_ref_prefix) || head->commit.empty())
        return refused(Kind::NothingToUndo, "no branch is checked out in " + shown_path(top));
    const std::string branch = head->ref.substr(detail::branch_ref_prefix.size());
    const auto tip = detail::read_ref(*s.dirs(), "refs/remotes/origin/" + branch);
    const auto commits = tip ? unpushed(s, *tip) : std::nullopt;
    if (!tip || !commits || commits->empty())
        return refused(Kind::NothingToUndo, "origin lacks no commit of " + shown_name(branch) + "; nothing was changed");
    if (!std::all_of(commits->begin(), commits->end(), [](const auto& c) { return is_kivs_commit(c.second); }) ||
        !s.git({"merge-base", "--is-ancestor", *tip, "HEAD"}, limit))
        return refused(Kind::Crossed, "commits of yours, or origin's, stand among kiv's that origin lacks, and kiv"
                                      " rewrites only its own; nothing was changed");
    const auto changed = files_of_own_commits(s, *tip, limit);
    if (!changed) return std::unexpected(changed.error());
    const auto held = nul_separated(changed->out);
    if (std::find(held.begin(), held.end(), *path) == held.end())
        return refused(Kind::NothingToUndo, "kiv's commits that origin lacks do not hold " + shown_name(*path) +
                                                "; they hold " + shown_names(held) + "; nothing was changed");

    LeftOutReport report{branch, *path, *tip};
    report.replaced = commits->size();
    const auto tree = tree_without(s, *tip, head->commit, *path);
    if (!tree) return std::unexpected(tree.error());
    const auto tip_tree = s.git({"rev-parse", *tip + "^{tree}"}, limit);
    if (!tip_tree) return git_failed(tip_tree.error(), "read origin's tip");
    std::string target = *tip;
    if (*tree != *tip_tree) {
        const auto files = s.output({"diff", "--name-only", "-z", *tip, *tree, "--"}, limit);
        if (!files || files->exit_code != 0) return refused(Kind::GitFailed, "git could not list the new commit's files");
        report.files = nul_separated(files->out);
        const auto made = commit_on(s, *tip, *tree, report.files, machine);
        if (!made) return std::unexpected(made.error());
        report.commit = target = *made;
    }
    // Left out before the branch moves: a watch's commit in between would
    // otherwise take the file straight back in.
    const auto before = read_share_facts(top, limit);
    const bool was_left_out = before && std::find(before->left_out.begin(), before->left_out.end(), *path) !=
                                            before->left_out.end();
    if (const auto out = leave_out_of_commits(top, branch, *path, true, limit); !out)
        return refused(Kind::GitFailed, "git could not note the file as left out; nothing was changed: " +
                                            out.error().message);
    if (!s.git({"update-ref", "-m", "kiv: commit again without a file origin refused", head->ref, target,
                head->commit},
               limit)) {
        if (!was_left_out) (void)leave_out_of_commits(top, branch, *path, false, limit);
        return refused(Kind::Crossed, "the branch moved while kiv made the new commit; nothing was changed");
    }
    // The index takes the file back as the new commit has it, so that it
    // shows as changed and not staged; the other files stand as committed.
    (void)s.output({"--literal-pathspecs", "reset", "-q", target, "--", *path}, limit);
    if (report.commit)
        (void)record_action(top, {KivAction::Kind::Commit, branch, *tip, *report.commit, std::nullopt, report.files});
    else
        forget_action(top);
    const auto records = load_worktree_records();
    const auto record = records.find(worktree_key(top));
    report.resumed = record != records.end() && record->second.push_stopped_ts && resume_pushing(top).has_value();
    return report;
}

std::expected<std::string, UndoError> let_in_again(const fs::path& top, const fs::path& file,
                                                   std::chrono::nanoseconds limit) {
    const auto path = inside(top, file);
    if (!path) return refused(Kind::NothingToUndo, shown_path(file) + " is not a file of " + shown_path(top));
    const auto facts = read_share_facts(top, limit);
    if (!facts) return refused(Kind::GitFailed, facts.error().message);
    if (facts->facts.branch.empty())
        return refused(Kind::NothingToUndo, "no branch is checked out in " + shown_path(top));
    if (const auto in = leave_out_of_commits(top, facts->facts.branch, *path, false, limit); !in)
        return refused(Kind::GitFailed, in.error().message);
    return *path;
}

std::expected<UndoReport, UndoError> undo_last(const fs::path& top, std::chrono::nanoseconds limit) {
    if (auto back = take_back_refused(top, limit)) return std::move(*back);
    const auto recorded = last_action(top);
    if (!recorded) return refused(Kind::NothingToUndo, "kiv has done nothing in " + shown_path(top) + " to undo");
    const KivAction& a = *recorded;
    const std::string what = what_it_was(a);

    auto taken = detail::take_pull_lock(top, std::chrono::seconds(10));
    if (!taken) return refused(Kind::Busy, "another kiv is at work in " + shown_path(top) + "; try again in a moment");
    std::optional<FileLock> lock = std::move(*taken);
    PullOptions options;
    options.command_limit = limit;
    detail::Session s(top, options, home_dir_unmade(), lock.has_value());
    if (!s.dirs()) return refused(Kind::GitFailed, shown_path(top) + " is not a git worktree");
    const std::string ref = std::string(detail::branch_ref_prefix) + a.branch;
    const auto head = detail::read_head(*s.dirs());
    if (!head || head->ref != ref || head->commit != a.after)
        return refused(Kind::Crossed, "the branch moved since " + what + " (a commit, pull or checkout since)," +
                                          " and undoing it would cross that; nothing was changed");
    if (detail::operation_under_way(*s.dirs()) != detail::Operation::None)
        return refused(Kind::Crossed, "an operation of yours (a rebase, merge or the like) stands; finish it first");

    UndoReport report{a};
    switch (a.kind) {
        case KivAction::Kind::Pull: {
            // A commit of the person's since would have moved HEAD past the
            // pull's tip, which is refused above.
            const auto markers = own_markers(s, a);
            if (!put_markers(s, markers, false)) {
                (void)put_markers(s, markers, true);
                return refused(Kind::GitFailed, "git could not take kiv's conflict markers out; nothing was changed");
            }
            if (auto moved = move_branch(s, ref, a.after, a.before, what); !moved) {
                (void)put_markers(s, markers, true);
                return std::unexpected(moved.error());
            }
            // A watch's next look would find origin's tip missing from the
            // branch and pull it straight back. The branch is remembered as
            // holding that tip, as a pull remembers it: only a tip origin
            // did not have yet pulls again ('kiv pull --force' pulls now).
            if (const auto fetched = detail::read_ref(*s.dirs(), "refs/remotes/origin/" + a.branch))
                if (const auto holds = s.own_file(detail::holds_name))
                    (void)detail::write_own_file(*holds, a.before + ' ' + *fetched + '\n');
            break;
        }
        case KivAction::Kind::Commit: {
            const auto held = s.git({"for-each-ref", "--contains", a.after, "--format=%(refname)", "refs/remotes"},
                                    limit);
            if (!held) return git_failed(held.error(), "look at origin's branches");
            if (!held->empty())
                return refused(Kind::Crossed, "origin already holds " + what + "; nothing was changed");
            std::string listed;
            for (const auto& f : a.files) listed += f + '\0';
            // A change staged to those files since would be lost from the
            // index by the undo: it refuses instead.
            std::vector<std::string> diff{"--literal-pathspecs", "diff", "--cached", "--quiet", a.after, "--"};
            diff.insert(diff.end(), a.files.begin(), a.files.end());
            const auto staged = s.output(diff, limit);
            if (!staged) return git_failed(staged.error(), "look at the index");
            if (staged->exit_code != 0 && staged->exit_code != 1)
                return refused(Kind::GitFailed, "git could not look at the index: " + staged->err);
            if (staged->exit_code == 1)
                return refused(Kind::Crossed, "you staged changes to the files of " + what +
                                                  " since; nothing was changed");
            if (!s.git({"update-ref", "-m", "kiv: undo", ref, a.before, a.after}, limit))
                return refused(Kind::Crossed, "the branch moved while kiv undid " + what + "; nothing was changed");
            // The files stay as they are; the index takes back the commit's
            // files, so they show as changed and not staged.
            (void)s.output({"--literal-pathspecs", "reset", "-q", a.before, "--pathspec-from-file=-",
                            "--pathspec-file-nul"},
                           limit, listed);
            break;
        }
        case KivAction::Kind::Push: {
            // Published history stays: a new commit takes the files back to
            // what origin held before.
            const auto tree = s.git({"rev-parse", a.before + "^{tree}"}, limit);
            if (!tree) return git_failed(tree.error(), "read what origin held before");
            const auto facts = read_share_facts(top, limit);
            std::vector<std::string> args{"commit-tree", *tree, "-p", a.after};
            if (facts && facts->sign) args.push_back("-S");
            args.insert(args.end(), {"-F", "-"});
            const auto made = s.output(args, limit,
                                       "kiv: undo the push of " + short_commit(a.before) + ".." + short_commit(a.after) +
                                           "\n\nThe files go back to what " + short_commit(a.before) +
                                           " holds, as before kiv pushed.\n");
            if (!made) return git_failed(made.error(), "make the commit that reverts the push");
            if (made->exit_code != 0)
                return refused(Kind::GitFailed, "git could not make the commit that reverts the push: " + made->err);
            std::string revert = made->out;
            while (!revert.empty() && (revert.back() == '\n' || revert.back() == '\r')) revert.pop_back();
            if (auto moved = move_branch(s, ref, a.after, revert, what); !moved)
                return std::unexpected(moved.error());
            report.revert = revert;
            // Named in what the undo says: a push can follow a pull in the
            // same look, and the person must know which of the two went.
            if (const auto changed = s.output({"diff", "--name-only", "-z", a.before, a.after, "--"}, limit);
                changed && changed->exit_code == 0)
                for (std::string_view text = changed->out; !text.empty();) {
                    const auto end = std::min(text.find('\0'), text.size());
                    if (end > 0) report.files.emplace_back(text.substr(0, end));
                    text.remove_prefix(std::min(end + 1, text.size()));
                }
            break;
        }
    }
    forget_action(top);
    lock.reset();
    if (a.kind == KivAction::Kind::Pull && a.set_aside)
        if (const auto entries = set_aside_entries(top, limit))
            for (const auto& e : *entries)
                if (e.commit == *a.set_aside) {
                    if (auto back = restore_set_aside(top, e.name, limit)) report.restored = std::move(*back);
                    break;
                }
    if (report.revert) {
        const auto pushed = push_shared({.worktree = top, .limit = limit, .record = false});
        if (!pushed) report.not_pushed = pushed.error().message;
    }
    return report;
}

std::vector<std::string> describe_undo(const UndoReport& r) {
    const KivAction& a = r.action;
    std::vector<std::string> lines;
    switch (a.kind) {
        case KivAction::Kind::Pull:
            lines.push_back("undid " + what_it_was(a) + ": " + shown_name(a.branch) + " is back at " +
                            short_commit(a.before) + " (it was at " + short_commit(a.after) + ")");
            lines.push_back("kiv pulls again once origin has something new; 'kiv pull --force' pulls it now");
            break;
        case KivAction::Kind::Commit:
            if (r.refused_commits > 0) {
                lines.push_back("took back kiv's " + std::to_string(r.refused_commits) +
                                (r.refused_commits == 1 ? " commit" : " commits") + " that origin refused: " +
                                shown_name(a.branch) + " is back at origin's " + short_commit(a.before) +
                                (r.refused_commits == 1 ? ", and its changes stay in " : ", and their changes stay in ") +
                                shown_names(r.files));
                lines.push_back("fix what origin refused in the files, then 'kiv share on': kiv commits and"
                                " pushes them again");
                break;
            }
            lines.push_back("undid " + what_it_was(a) + ": " + shown_name(a.branch) + " is back at " +
                            short_commit(a.before) + ", and its changes stay in " + shown_names(a.files));
            break;
        case KivAction::Kind::Push:
            lines.push_back("undid " + what_it_was(a) + " (" + short_commit(a.before) + ".." + short_commit(a.after) +
                            (r.files.empty() ? std::string() : ", which sent " + shown_names(r.files)) +
                            " to origin) with a new commit, " + short_commit(r.revert.value_or("")) +
                            ", that takes the files back to " + short_commit(a.before) + " (published history stays)");
            lines.push_back("what arrived from origin before that push stays; only the push is taken back");
            lines.push_back(r.not_pushed ? "the revert is on the branch here, not on origin yet: " + *r.not_pushed
                                         : "origin holds the revert");
            break;
    }
    if (r.restored)
        for (const auto& line : describe_restore(*r.restored)) lines.push_back(line);
    return lines;
}

}  // namespace kiv
