#include <kiv/sync/restore.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "file_lock/file_lock.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/engine/stash_entry.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/engine/steps.hpp"
#include "sync/repo/worktree_state.hpp"
#include "sync/front/restore_git.hpp"
#include "sync/front/restore_list.hpp"
#include "sync/front/restore_place.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Kind = PullError::Kind;
using detail::blob_bytes;
using detail::Change;
using detail::check_objects;
using detail::failure;
using detail::git_bytes;
using detail::git_out;
using detail::git_text;
using detail::gitlink_mode;
using detail::is_kiv_message;
using detail::parse_ls_tree;
using detail::parse_raw_diffs;
using detail::Placer;
using detail::seconds_since_epoch;
using detail::shown_git_name;

// A kiv entry with what restoring it needs beyond what the listing shows.
struct Entry {
    SetAsideEntry shown;
    std::vector<std::string> parents;
    bool tree_readable = false;
    bool untracked_readable = false;
    std::vector<Change> tracked;
    std::vector<Change> untracked;
};

struct Listing {
    /// Every entry's name, the person's too, for a refusal that says why.
    std::vector<std::string> all_names;
    std::vector<Entry> entries;
};

std::expected<Listing, PullError> list_entries(const fs::path& top, std::chrono::nanoseconds limit) {
    const auto listed = git_text(top, {"stash", "list", "--format=%gd%x09%H%x09%P%x09%ct%x09%gs"}, limit);
    if (!listed) return std::unexpected(failure(listed.error(), PullStep::Check, {}, limit));
    Listing listing;
    for (const auto line : split_fields(*listed, '\n')) {
        const auto fields = split_fields(line, '\t');
        if (fields.empty() || fields[0].empty()) continue;
        listing.all_names.emplace_back(fields[0]);
        if (fields.size() < 5) continue;
        // The message is the rest of the line, tabs and all.
        const std::size_t at = static_cast<std::size_t>(fields[4].data() - line.data());
        const std::string_view subject = line.substr(at);
        if (!is_kiv_message(subject)) continue;
        Entry e;
        e.shown.name = std::string(fields[0]);
        e.shown.commit = std::string(fields[1]);
        e.shown.message = std::string(subject);
        e.shown.time = seconds_since_epoch(fields[3]);
        for (const auto parent : split_fields(fields[2], ' '))
            if (!parent.empty()) e.parents.emplace_back(parent);
        listing.entries.push_back(std::move(e));
    }
    if (listing.entries.empty()) return listing;

    std::vector<std::string> names;
    for (const auto& e : listing.entries) {
        names.push_back(e.shown.commit + "^{tree}");
        for (const auto& p : e.parents) names.push_back(p + "^{tree}");
    }
    const auto readable = check_objects(top, names, limit);
    if (!readable) return std::unexpected(failure(readable.error(), PullStep::Check, {}, limit));

    // The tracked part of each entry measured from its first parent, as git
    // stash show does; from HEAD once that parent is gone. The untracked
    // part is the third parent's tree, a commit of its own with no parent.
    std::string input;
    std::vector<Entry*> from_nothing;
    std::size_t next = 0;
    for (auto& e : listing.entries) {
        e.tree_readable = readable->found[next++];
        std::vector<bool> parent_found;
        for (std::size_t i = 0; i < e.parents.size(); ++i) parent_found.push_back(readable->found[next++]);
        const bool has_untracked = e.parents.size() == 3;
        e.untracked_readable = has_untracked && parent_found[2];
        e.shown.applicable = e.tree_readable && (e.parents.size() == 2 || has_untracked) &&
                             std::all_of(parent_found.begin(), parent_found.end(), [](bool b) { return b; });
        const std::optional<std::string> base = !parent_found.empty() && parent_found[0] ? std::optional(e.parents[0])
                                                                                          : readable->head;
        if (e.tree_readable && base)
            input += e.shown.commit + " " + *base + "\n";
        else if (e.tree_readable)
            from_nothing.push_back(&e);
        if (e.untracked_readable) input += e.parents[2] + "\n";
    }
    if (!input.empty()) {
        const auto out = git_bytes(top, {"diff-tree", "-r", "-z", "--root", "--no-renames", "--stdin"}, limit, input);
        if (!out) return std::unexpected(failure(out.error(), PullStep::Check, {}, limit));
        auto diffs = parse_raw_diffs(*out);
        for (auto& e : listing.entries) {
            if (const auto it = diffs.find(e.shown.commit); it != diffs.end()) e.tracked = it->second;
            if (e.untracked_readable)
                if (const auto it = diffs.find(e.parents[2]); it != diffs.end()) e.untracked = it->second;
        }
    }
    // No first parent and no HEAD to measure from: all the tree holds.
    for (Entry* e : from_nothing) {
        const auto out = git_bytes(top, {"ls-tree", "-r", "-z", e->shown.commit + "^{tree}"}, limit);
        if (!out) return std::unexpected(failure(out.error(), PullStep::Check, {}, limit));
        e->tracked = parse_ls_tree(*out);
    }
    for (auto& e : listing.entries) {
        for (const auto& c : e.tracked) e.shown.files.push_back(c.path);
        for (const auto& c : e.untracked) e.shown.files.push_back(c.path);
    }
    return listing;
}

// "stash@{N}" for "stash@{N}" or "N"; nothing for anything else.
std::optional<std::string> entry_name(std::string_view entry) {
    std::string_view n = entry;
    if (n.starts_with("stash@{") && n.ends_with("}")) n = n.substr(7, n.size() - 8);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), index);
    if (n.empty() || ec != std::errc{} || end != n.data() + n.size()) return std::nullopt;
    return "stash@{" + std::to_string(index) + "}";
}

// Writes each file where it was, or beside what has its name now.
std::expected<void, PullError> place_files(const fs::path& top, const std::vector<Change>& files,
                                           const std::string& entry, std::chrono::nanoseconds limit,
                                           RestoreReport& report) {
    Placer placer(top);
    for (const auto& c : files) {
        // Deleted in the entry, or a submodule: nothing a file can hold.
        if (c.status == 'D' || c.mode == gitlink_mode) continue;
        const auto bytes = blob_bytes(top, c, limit);
        if (!bytes)
            return std::unexpected(failure(bytes.error(), PullStep::Restore,
                                           "git could not read " + shown_git_name(c.path) + " of " + entry +
                                               "; what was put back stays, and so does " + entry,
                                           limit));
        if (!*bytes) {
            report.unreadable.push_back(c.path);
            continue;
        }
        const auto written = placer.put(c, **bytes);
        if (!written)
            return std::unexpected(PullError{Kind::GitFailed, PullStep::Restore, std::nullopt,
                                             "could not write " + written.error() +
                                                 "; what was put back stays, and so does " + entry,
                                             {}});
        if (*written == c.path)
            report.placed.push_back(c.path);
        else
            report.beside.emplace_back(c.path, *written);
    }
    return {};
}

// The names git lists, indented by a tab, when it refuses to overwrite them.
std::vector<std::string> refused_files(std::string_view err) {
    std::vector<std::string> files;
    for (auto line : split_fields(err, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('\t')) files.emplace_back(line.substr(1));
    }
    return files;
}

// The tracked changes merged into the files as they are now by git stash
// apply, whose three-way merge writes conflict markers as a pop would. The
// untracked files are left out of what git applies: git refuses the whole
// entry when one of their names is taken, and they are placed apart.
std::expected<void, PullError> apply_tracked(const fs::path& top, const Entry& e, std::chrono::nanoseconds limit,
                                             RestoreReport& report) {
    const std::string& name = e.shown.name;
    std::string commit = e.shown.commit;
    if (e.parents.size() == 3) {
        // A commit only git stash apply reads, never referenced: it needs a
        // name, not the person's.
        const GitEnvironment who{{"GIT_AUTHOR_NAME", "kiv"},
                                 {"GIT_AUTHOR_EMAIL", "kiv@localhost"},
                                 {"GIT_COMMITTER_NAME", "kiv"},
                                 {"GIT_COMMITTER_EMAIL", "kiv@localhost"}};
        const auto made = git_text(top,
                                   {"commit-tree", "--no-gpg-sign", e.shown.commit + "^{tree}", "-p", e.parents[0],
                                    "-p", e.parents[1], "-m", "kiv: tracked part of " + name},
                                   limit, who);
        if (!made)
            return std::unexpected(
                failure(made.error(), PullStep::Restore, name + " was not brought back: git could not read it", limit));
        commit = *made;
    }
    const auto applied = git_out(top, {"stash", "apply", "-q", commit}, limit);
    if (!applied)
        return std::unexpected(
            failure(applied.error(), PullStep::Restore, name + " may be partly back, and stays", limit));
    std::vector<std::string> conflicted;
    if (applied->exit_code != 0) {
        const auto unmerged = git_bytes(top, {"ls-files", "-u", "-z"}, limit);
        if (unmerged)
            for (const auto record : split_fields(*unmerged, '\0'))
                if (const std::size_t tab = record.find('\t'); tab != std::string_view::npos) {
                    std::string path(record.substr(tab + 1));
                    if (std::find(conflicted.begin(), conflicted.end(), path) == conflicted.end())
                        conflicted.push_back(std::move(path));
                }
        if (conflicted.empty()) {
            PullError e2 = failure(GitRunError{GitRunError::Nonzero{lossy_utf8(applied->err), applied->exit_code, 0}},
                                   PullStep::Restore, {}, limit);
            e2.conflicts = refused_files(lossy_utf8(applied->err));
            e2.message = name + " was not brought back" +
                         (e2.conflicts.empty() ? std::string(": git could not apply it")
                                               : ": it would overwrite your changes to " + shown_names(e2.conflicts) +
                                                     "; commit them or set them aside first");
            return std::unexpected(std::move(e2));
        }
    }
    for (const auto& c : e.tracked) {
        if (std::find(conflicted.begin(), conflicted.end(), c.path) == conflicted.end())
            report.merged.push_back(c.path);
    }
    if (!conflicted.empty()) {
        // git leaves the entry's paths staged and the conflicted ones
        // unmerged: an index no commit can be made from, the share's
        // included. The files keep what the merge wrote; the index goes back
        // to HEAD for these paths alone.
        std::vector<std::string> args{"reset", "-q", "--"};
        for (const auto& c : e.tracked) args.push_back(":(literal)" + c.path);
        (void)git_out(top, std::move(args), limit);
    }
    report.conflicted = std::move(conflicted);
    return {};
}

// Whether the text holds a conflict's markers at the start of its lines, as
// git writes them.
bool holds_markers(std::string_view text) {
    bool open = false;
    for (const auto line : split_fields(text, '\n')) {
        if (line.starts_with("<<<<<<< ") || line == "<<<<<<<") open = true;
        else if (open && (line.starts_with(">>>>>>> ") || line == ">>>>>>>")) return true;
    }
    return false;
}

// The entry's tracked files that hold conflict markers as HEAD has them: a
// merge into one would write markers inside markers. (One changed since
// HEAD is no merge's: git refuses it, and the entry's version goes beside.)
// Links are never read.
std::vector<std::string> files_with_markers(const fs::path& top, const Entry& e, std::chrono::nanoseconds limit) {
    std::vector<std::string> args{"diff", "--name-only", "-z", "HEAD", "--"};
    for (const auto& c : e.tracked) args.push_back(":(literal)" + c.path);
    const auto changed_text = git_bytes(top, std::move(args), limit);
    std::vector<std::string> changed;
    if (changed_text)
        for (const auto f : split_fields(*changed_text, '\0'))
            if (!f.empty()) changed.emplace_back(f);
    std::vector<std::string> found;
    for (const auto& c : e.tracked) {
        if (std::find(changed.begin(), changed.end(), c.path) != changed.end()) continue;
        const fs::path file = top / detail::path_from_text(c.path);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        std::ifstream in(file, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (holds_markers(text)) found.push_back(c.path);
    }
    return found;
}

bool drop_entry(const fs::path& top, const Entry& e, std::chrono::nanoseconds limit) {
    return detail::drop_stash_entry(
        [&](std::vector<std::string> args) { return git_text(top, std::move(args), limit); }, e.shown.commit);
}

}  // namespace

std::expected<std::vector<SetAsideEntry>, PullError> set_aside_entries(const fs::path& top,
                                                                      std::chrono::nanoseconds limit) {
    auto listing = list_entries(top, limit);
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<SetAsideEntry> entries;
    for (auto& e : listing->entries) entries.push_back(std::move(e.shown));
    return entries;
}

std::expected<RestoreReport, PullError> restore_set_aside(const fs::path& top, std::string_view entry,
                                                          std::chrono::nanoseconds limit) {
    const auto name = entry_name(entry);
    if (!name)
        return detail::refuse(Kind::NoSuchEntry, PullStep::Check,
                      shown_name(lossy_utf8(entry)) + " names no stash entry: give it as stash@{N}, or N");
    const auto dirs = detail::locate_git_dirs(top);
    if (!dirs) return detail::refuse(Kind::NotWorktreeTop, PullStep::Check, shown_path(top) + " is not the top level of a git worktree");

    // A pull under way would set aside what comes back here, or trip over it.
    std::error_code ec;
    const fs::path lock_file = fs::absolute(dirs->git_dir / detail::pull_lock_name, ec);
    auto lock = detail::take_pull_lock_file(ec ? std::nullopt : std::optional(lock_file),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!lock)
        return detail::refuse(Kind::Busy, PullStep::Check, "a pull of " + shown_path(top) + " is still under way");
    if (const auto op = detail::operation_under_way(*dirs); op != detail::Operation::None) {
        // kiv's own rebase, known by the mark its pull left, as the pull
        // knows it.
        const auto mark = detail::read_rebase_mark(*dirs);
        const auto state = detail::rebase_state_dir(*dirs);
        if (op == detail::Operation::Rebase && mark && state && detail::is_marked_rebase(*state, *mark))
            return detail::refuse(Kind::OperationUnderWay, PullStep::Check,
                                  "kiv's rebase onto origin stands stopped in " + shown_path(top) +
                                      ": finish it with 'git rebase --continue', or let the next 'kiv pull'"
                                      " take it up, then restore; the entry stays");
        return detail::refuse(Kind::OperationUnderWay, PullStep::Check, detail::operation_message(op, shown_path(top)));
    }

    auto listing = list_entries(top, limit);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const auto found = std::find_if(listing->entries.begin(), listing->entries.end(),
                                    [&](const Entry& e) { return e.shown.name == *name; });
    if (found == listing->entries.end()) {
        const auto& all = listing->all_names;
        if (std::find(all.begin(), all.end(), *name) != all.end())
            return detail::refuse(Kind::NoSuchEntry, PullStep::Check, *name + " in " + shown_path(top) +
                                                  " was not set aside by kiv: 'git stash pop " + *name +
                                                  "' brings it back");
        return detail::refuse(Kind::NoSuchEntry, PullStep::Check, "there is no " + *name + " in " + shown_path(top));
    }
    const Entry& e = *found;

    RestoreReport report;
    report.entry = *name;
    if (!e.shown.applicable) {
        if (!e.tree_readable && !e.untracked_readable)
            return std::unexpected(PullError{Kind::GitFailed, PullStep::Restore, std::nullopt,
                                             *name + " can no longer be read: git has lost what it held", {}});
        // Its base may be gone, so nothing can be merged: what the tree holds
        // goes where nothing is, and beside whatever is there now.
        report.from_tree = true;
        if (auto placed = place_files(top, e.tracked, *name, limit, report); !placed)
            return std::unexpected(std::move(placed.error()));
        if (auto placed = place_files(top, e.untracked, *name, limit, report); !placed)
            return std::unexpected(std::move(placed.error()));
        return report;
    }
    if (!e.tracked.empty()) {
        // Refused before anything is written: markers inside markers cannot
        // be resolved by anyone.
        if (const auto marked = files_with_markers(top, e, limit); !marked.empty()) {
            PullError refused{Kind::Conflict, PullStep::Restore, std::nullopt,
                              shown_names(marked) + (marked.size() == 1 ? " holds" : " hold") +
                                  " conflict markers already: resolve them first, then restore; " + *name +
                                  " stays",
                              {}};
            refused.conflicts = marked;
            return std::unexpected(std::move(refused));
        }
        auto applied = apply_tracked(top, e, limit, report);
        // The commonest way back after a pull: the file holds conflict
        // markers, which git will not merge into. The entry's versions are
        // what the person asks for; none of theirs is overwritten.
        if (!applied && !applied.error().conflicts.empty()) {
            report.changed_since = std::move(applied.error().conflicts);
            if (auto placed = place_files(top, e.tracked, *name, limit, report); !placed)
                return std::unexpected(std::move(placed.error()));
        } else if (!applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    if (auto placed = place_files(top, e.untracked, *name, limit, report); !placed)
        return std::unexpected(std::move(placed.error()));
    if (report.conflicted.empty() && report.unreadable.empty() && report.changed_since.empty())
        report.dropped = drop_entry(top, e, limit);
    return report;
}

}  // namespace kiv
