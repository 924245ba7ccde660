#include "sync/engine/worktree_update.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/policy/porcelain.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/worktree_file.hpp"
#include "sync/engine/both_added_merge.hpp"
#include "sync/engine/collision_list.hpp"
#include "sync/engine/merge_record.hpp"
#include "sync/engine/side_copy.hpp"
#include "sync/engine/share_internal.hpp"
#include "sync/engine/stash_entry.hpp"
#include "sync/engine/step_support.hpp"
#include "sync/engine/update_support.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {

namespace fs = std::filesystem;
using Kind = PullError::Kind;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view set_aside_arrived_message =
    "kiv: your changes to files that also arrived, set aside for a pull";

// What the person changed: tracked files changed in the index or on disk,
// and untracked files, kiv's own left out. No optional lock is taken, so a
// git of the person's is never kept from its index.
std::expected<std::vector<std::string>, GitRunError> person_changes(Session& s) {
    std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                  "--untracked-files=all"};
    if (const auto& own = s.own_files_exclusion()) args.insert(args.end(), {"--", ".", *own});
    auto out = must(s.output(std::move(args), s.options().command_limit));
    if (!out) return std::unexpected(std::move(out.error()));
    return status_paths(out->out);
}

// Whether the person's saves to `files` are done, by the one rule: each
// file's time, or for a time ahead of the clock when the pulls of this
// caller first saw the file so. A file that is gone waits for nothing here.
Settled saves_settled(const Session& s, const std::vector<std::string>& files) {
    const auto now = file_system_now(s.dirs()->git_dir);
    SettleMemory once;
    SettleMemory& memory = s.options().settle_memory ? *s.options().settle_memory : once;
    const auto quiet = std::chrono::duration_cast<Clock::duration>(s.options().settle);
    Settled all;
    for (const auto& f : files) {
        const fs::path p = s.worktree() / path_from_text(f);
        std::error_code ec;
        const auto when = fs::last_write_time(p, ec);
        if (ec) continue;
        const auto size = fs::file_size(p, ec);
        const FileStamp stamp{true, ec ? 0 : static_cast<std::uint64_t>(size),
                              std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(when))};
        const Settled one = settle_state(stamp.written, memory.seen(f, stamp, now), now, quiet);
        if (!one.settled && (all.settled || one.until > all.until)) all = one;
    }
    return all;
}


struct FileMerge {
    std::string content;
    /// git merge-file's count of conflicts; negative when it could not merge.
    int conflicts = 0;
    /// Both sides' lines were kept where git's merge stopped on them.
    bool both_kept = false;
};

// The person's version and origin's merged over the common one, as git
// merge-file does it; conflict markers name both sides. Where the only
// collision is lines both sides added at the same place (or the path's
// merge=union asks for it), both are kept, origin's first, and there is
// no conflict: nothing of either side is lost, and nobody has to choose.
std::expected<FileMerge, GitRunError> merge_file(Session& s, const std::string& branch, const std::string& path,
                                                 std::string_view yours, const std::optional<std::string>& base,
                                                 std::string_view theirs, const MachineConflict* sides = nullptr) {
    const Scratch y(s, "kiv-merge-yours", yours), b(s, "kiv-merge-base", base.value_or("")),
        t(s, "kiv-merge-origin", theirs);
    // Between two machines each side is named by its machine and the time
    // of the save it holds: the person knows which line they wrote where,
    // and no word of git's is needed to tell them apart.
    const auto at = [](const std::string& time) { return time.empty() ? std::string() : ", " + time; };
    const std::string yours_label =
        sides ? sides->this_machine + " (this machine)" + at(sides->this_time) : std::string("your changes");
    const std::string theirs_label = sides ? sides->other_machine + at(sides->other_time) : "origin/" + branch;
    auto out = s.output({"merge-file", "-p", "-L", yours_label, "-L", "before", "-L", theirs_label,
                         y.text(), b.text(), t.text()},
                        s.options().command_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    // merge-file counts conflicts in its exit code, up to 127; it says 255
    // (-1) when it cannot merge at all (a binary file).
    const int code = out->exit_code;
    FileMerge merged{std::move(out->out), code >= 0 && code < 128 ? code : -1};
    if (merged.conflicts > 0) {
        auto kept = keep_both_sides(s, path, base, yours, theirs);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) merged = FileMerge{std::move((*kept)->text), 0, true};
    }
    return merged;
}

struct Versions {
    std::optional<std::string> yours, base, theirs;
    /// A link on some side: its text is where it leads, not lines to merge.
    bool link = false;
};

constexpr std::string_view link_mode = "120000";

// The paths among `files` that are a symbolic link in the tree of `rev`;
// nothing when git cannot list it (an entry without untracked files).
std::vector<std::string> links_in(Session& s, const std::string& rev, const std::vector<std::string>& files) {
    std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", rev, "--"};
    args.insert(args.end(), files.begin(), files.end());
    auto out = s.output(std::move(args), s.options().command_limit);
    std::vector<std::string> links;
    if (!out || out->exit_code != 0) return links;
    for (const auto& entry : split_nonempty(out->out, '\0')) {
        const std::size_t tab = entry.find('\t');
        if (tab != std::string::npos && entry.starts_with(link_mode)) links.push_back(entry.substr(tab + 1));
    }
    return links;
}

// The three versions of each file; `yours_from` names where the person's are
// (the worktree, or the stash entry that set them aside). The person's
// version in the worktree is read at its own path, never through a link.
std::expected<std::vector<Versions>, GitRunError> versions_of(Session& s, const std::vector<std::string>& files,
                                                              const std::string& old, const std::string& target,
                                                              const std::optional<std::string>& entry) {
    std::vector<std::string> names;
    for (const auto& f : files) {
        names.push_back(old + ":" + f);
        names.push_back(target + ":" + f);
        if (entry) {
            names.push_back(*entry + ":" + f);
            names.push_back(*entry + "^3:" + f);
        }
    }
    auto objects = read_objects(s, names);
    if (!objects) return std::unexpected(std::move(objects.error()));
    std::vector<std::string> links;
    for (const auto& rev : entry ? std::vector<std::string>{old, target, *entry, *entry + "^3"}
                                 : std::vector<std::string>{old, target}) {
        auto more = links_in(s, rev, files);
        links.insert(links.end(), more.begin(), more.end());
    }
    std::vector<Versions> out;
    const std::size_t per = entry ? 4 : 2;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Versions v{std::nullopt, (*objects)[i * per], (*objects)[i * per + 1]};
        v.link = std::find(links.begin(), links.end(), files[i]) != links.end() ||
                 worktree_entry(s.worktree(), files[i]) == WorktreeEntry::Link;
        if (entry) {
            v.yours = (*objects)[i * per + 2] ? (*objects)[i * per + 2] : (*objects)[i * per + 3];
        } else if (!v.link) {
            v.yours = read_worktree_file(s.worktree(), files[i]);
        }
        out.push_back(std::move(v));
    }
    return out;
}

bool has_newline(const std::vector<std::string>& files) {
    return std::any_of(files.begin(), files.end(), [](const std::string& f) { return f.find('\n') != std::string::npos; });
}

struct MergeTrial {
    bool clean = true;
    /// Files that are a link on some side, which are never merged.
    std::vector<std::string> linked;
};

// A trial of the merge that only reads: clean when every file merges clean.
std::expected<MergeTrial, GitRunError> merges_clean(Session& s, const std::string& branch,
                                                    const std::vector<std::string>& files, const std::string& old,
                                                    const std::string& target) {
    if (has_newline(files)) return MergeTrial{false, {}};
    auto versions = versions_of(s, files, old, target, std::nullopt);
    if (!versions) return std::unexpected(std::move(versions.error()));
    MergeTrial trial;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& v = (*versions)[i];
        if (v.link) trial.linked.push_back(files[i]);
        if (v.link || !v.yours || !v.theirs) {
            trial.clean = false;
            continue;
        }
        auto merged = merge_file(s, branch, files[i], *v.yours, v.base, *v.theirs);
        if (!merged) return std::unexpected(std::move(merged.error()));
        if (merged->conflicts != 0) trial.clean = false;
    }
    return trial;
}

bool drop_entry(Session& s, const std::string& id) {
    return drop_stash_entry([&s](std::vector<std::string> args) { return s.git(std::move(args), s.options().command_limit); },
                            id);
}

// Puts a set-aside entry back where nothing was updated after all.
void put_back(Session& s, PullReport& report) {
    if (!report.stashed) return;
    if (s.git({"stash", "apply", "-q", "--index", *report.stashed}, s.options().command_limit) &&
        drop_entry(s, *report.stashed)) {
        report.stashed.reset();
        report.stashed_as.reset();
    }
}

// git's ids of each file's three versions: the person's in the entry (a
// tracked file's, else an untracked one's), origin's at `target`.
struct VersionIds {
    std::optional<std::string> yours, theirs;
};

std::vector<VersionIds> version_ids(Session& s, const std::vector<std::string>& files, const std::string& id,
                                    const std::string& target) {
    std::vector<std::string> names;
    for (const auto& f : files) {
        // A name with a newline cannot be asked for a line at a time.
        const std::string asked = f.find('\n') == std::string::npos ? f : std::string();
        names.insert(names.end(), {id + ":" + asked, id + "^3:" + asked, target + ":" + asked});
    }
    std::vector<VersionIds> out(files.size());
    const auto ids = object_ids(s, names);
    if (!ids) return out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].find('\n') != std::string::npos) continue;
        out[i] = {(*ids)[i * 3] ? (*ids)[i * 3] : (*ids)[i * 3 + 1], (*ids)[i * 3 + 2]};
    }
    return out;
}

// The person's version of a file that kiv wrote conflict markers into, and
// the version it was based on, from the entry that has kept it since.
struct EarlierVersion {
    std::string yours, base;
};

std::optional<EarlierVersion> earlier_version(Session& s, const MergedFile& row) {
    if (!is_object_id(row.entry)) return std::nullopt;
    const auto listed = s.git({"stash", "list", "--format=%H"}, s.options().command_limit);
    if (!listed || !stash_name_in(*listed, row.entry)) return std::nullopt;
    auto objects = read_objects(s, {row.entry + ":" + row.path, row.entry + "^3:" + row.path,
                                    row.entry + "^1:" + row.path});
    if (!objects) return std::nullopt;
    auto yours = (*objects)[0] ? (*objects)[0] : (*objects)[1];
    if (!yours) return std::nullopt;
    return EarlierVersion{std::move(*yours), (*objects)[2].value_or("")};
}

// The row the merge leaves for a file kiv wrote: what a later look tells
// an undo by, and a later pull kiv's own markers by.
std::optional<MergedFile> merge_row(Session& s, MergedFile::Kind kind, const std::string& f, const VersionIds& ids,
                                    const std::string& merged, const std::string& target, const std::string& entry) {
    if (!ids.yours || f.find('\n') != std::string::npos) return std::nullopt;
    // The file as kiv left it, when it still holds what kiv wrote: an
    // editor's save between the write and this look leaves no stamp, and
    // the next look reads the file.
    FileStamp stamp = stamp_of(s.worktree() / path_from_text(f));
    if (read_worktree_file(s.worktree(), f) != merged) stamp = FileStamp{};
    auto merged_id = blob_id(s, f, merged, true);
    // Nothing of origin's came in: there is nothing a save could undo.
    if (!merged_id || (kind == MergedFile::Kind::Merged && *merged_id == *ids.yours)) return std::nullopt;
    return MergedFile{kind, f, *ids.yours, *merged_id, ids.theirs.value_or(""), target, stamp, entry};
}

// The file as git's update left it (origin's version, whose id is
// `theirs`, or nothing where origin deleted it), seen as the merge's write
// will compare it: a save of the person's in the moments the merge takes
// is theirs, and kiv writes over none, neither before this look nor after
// it (write_worktree_file_if). Nothing when the file holds anything else.
// Unknown ids (a name with a newline) leave the file to the merge, as it
// stands now.
std::optional<WorktreeFileSeen> as_updated(Session& s, const std::string& f, const VersionIds& ids, bool deleted) {
    auto seen = see_worktree_file(s.worktree(), f);
    if (!seen) return std::nullopt;
    if (deleted || seen->missing) return deleted && seen->missing ? seen : std::nullopt;
    if (!ids.theirs) return seen;
    // The bytes hashed are the bytes seen: the write compares with them.
    const auto id = blob_id(s, f, seen->content, false);
    if (!id || *id != *ids.theirs) return std::nullopt;
    return seen;
}

// For each of `files`, the name where origin's tree at `target` holds a
// folder against the person's file (the file's own name), or a file against
// the person's folder (the name of the folder on the file's way): nothing
// where neither. One ls-tree for all, asked of each name and its folders.
struct FolderAgainstFile {
    std::string name;
    /// origin holds a folder there (the person, a file).
    bool folder_there = false;
};

std::vector<std::optional<FolderAgainstFile>> folders_against_files(Session& s, const std::string& target,
                                                                    const std::vector<std::string>& files) {
    std::vector<std::optional<FolderAgainstFile>> found(files.size());
    std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", target, "--"};
    for (const auto& f : files) {
        args.push_back(f);
        for (std::size_t at = f.find('/'); at != std::string::npos; at = f.find('/', at + 1))
            args.push_back(f.substr(0, at));
    }
    auto out = s.output(std::move(args), s.options().command_limit);
    if (!out || out->exit_code != 0) return found;
    // "<mode> <type> <id>\t<path>": a folder's type is "tree".
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& entry : split_nonempty(out->out, '\0')) {
        const std::size_t tab = entry.find('\t');
        if (tab == std::string::npos) continue;
        entries.emplace_back(entry.substr(tab + 1), contains(entry.substr(0, tab), " tree "));
    }
    const auto kind_of = [&](const std::string& name) -> std::optional<bool> {
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
        if (it == entries.end()) return std::nullopt;
        return it->second;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (kind_of(f) == std::optional<bool>(true)) {
            found[i] = FolderAgainstFile{f, true};
            continue;
        }
        for (std::size_t at = f.find('/'); at != std::string::npos && !found[i]; at = f.find('/', at + 1))
            if (kind_of(f.substr(0, at)) == std::optional<bool>(false)) found[i] = FolderAgainstFile{f.substr(0, at), false};
    }
    return found;
}

// The collision of `kind` at `name`, its sides named when between machines.
void collided(PullReport& report, FileCollision::Kind kind, const std::string& name, const NameSides* names) {
    const bool told = std::any_of(report.collisions.begin(), report.collisions.end(),
                                  [&](const FileCollision& c) { return c.sides.path == name && c.kind == kind; });
    if (told) return;
    MachineConflict sides;
    if (names != nullptr && *names) sides = (*names)(name);
    sides.path = name;
    report.collisions.push_back({kind, std::move(sides)});
}

// The person's set-aside files back on top of what arrived: merged where
// both changed them, conflict markers where both changed the same lines,
// their version kept where origin deleted the file. The entry goes only
// when every file came back whole. A file that held only conflict markers
// kiv wrote at an earlier pull is none of the person's work: their version
// stays in the entry that kept it then, and is merged anew with what
// arrived now. What kiv wrote is recorded (merge_record.hpp).
void merge_back(Session& s, const std::string& branch, const std::vector<std::string>& files,
                const std::string& old, const std::string& target, PullReport& report,
                const NameSides* names) {
    const std::string& id = *report.stashed;
    report.merged_back = true;
    auto versions = versions_of(s, files, old, target, id);
    if (!versions) {
        report.left_in_stash = files;
        return;
    }
    const auto record = s.own_file(merge_record_name);
    std::vector<MergedFile> rows = record ? read_merge_record(*record) : std::vector<MergedFile>{};
    const auto ids = version_ids(s, files, id, target);
    const bool machines = names != nullptr && *names;
    const auto against = machines ? folders_against_files(s, target, files)
                                  : std::vector<std::optional<FolderAgainstFile>>(files.size());
    std::vector<MergedFile> fresh;
    std::vector<std::string> left;
    std::vector<ListedCollision> listed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        auto v = (*versions)[i];
        if (v.link) {
            // Where a link stands on any side, origin's version is what git
            // checked out, and the person's stays whole in the entry.
            report.linked.push_back(f);
            left.push_back(f);
            continue;
        }
        if (against[i]) {
            // A folder against a file: origin's side, which git checked
            // out, stands in its place, and nothing of the person's goes
            // under a name of git's making: theirs stays whole in the entry.
            collided(report, against[i]->folder_there ? FileCollision::Kind::FolderThere : FileCollision::Kind::FileThere,
                     against[i]->name, names);
            left.push_back(f);
            continue;
        }
        if (!v.yours) {
            // Deleted here, changed there: origin's lines stay, the deletion waits.
            left.push_back(f);
            continue;
        }
        if (!v.theirs) {
            const auto updated = as_updated(s, f, ids[i], true);
            if (!updated || !write_worktree_file_if(s.worktree(), f, *updated, *v.yours)) {
                // A file made there since git's update is the person's.
                if (worktree_entry(s.worktree(), f) != WorktreeEntry::Missing) report.saved_meanwhile.push_back(f);
                left.push_back(f);
            } else if (machines && v.base && s.git({"--literal-pathspecs", "add", "-N", "-f", "--", f},
                                                   s.options().command_limit)) {
                // Between machines the edit wins over the deletion, and is
                // shared as any save is: tracked again, the next commit
                // takes it, where an untracked file would stay here alone.
                collided(report, FileCollision::Kind::DeletedThere, f, names);
            } else {
                report.kept_yours.push_back(f);
            }
            continue;
        }
        // kiv's own markers, untouched since: the person's version is the
        // one the earlier entry keeps, or, with that entry gone, none.
        const auto own = std::find_if(rows.begin(), rows.end(), [&](const MergedFile& r) {
            return r.kind == MergedFile::Kind::Conflicted && r.path == f && ids[i].yours && r.merged == *ids[i].yours;
        });
        std::string holder = id;
        if (own != rows.end()) {
            const auto earlier = earlier_version(s, *own);
            // The person dropped that entry: origin's version, which git
            // checked out, stands.
            if (!earlier) continue;
            v.yours = earlier->yours;
            v.base = earlier->base;
            holder = own->entry;
        }
        std::optional<MachineConflict> sides;
        if (names != nullptr && *names) sides = (*names)(f);
        auto merged = merge_file(s, branch, f, *v.yours, v.base, *v.theirs, sides ? &*sides : nullptr);
        // Between machines, a file no merge of lines can join keeps both.
        if (sides && merged && (merged->conflicts < 0 || merges_whole(s, f))) {
            const auto updated = as_updated(s, f, ids[i], false);
            if (!keep_beside(s, *sides, old, target, *v.yours, *v.theirs, updated ? &*updated : nullptr, report)) {
                // Origin's version is in place, this machine's in the entry.
                collided(report, FileCollision::Kind::NotText, f, names);
                if (own == rows.end()) left.push_back(f);
            }
            continue;
        }
        if (merged && merged->conflicts < 0) collided(report, FileCollision::Kind::NotText, f, names);
        const auto updated = merged && merged->conflicts >= 0 ? as_updated(s, f, ids[i], false) : std::nullopt;
        if (!updated || !write_worktree_file_if(s.worktree(), f, *updated, merged->content)) {
            // The file no longer holds what git's update wrote: a save of
            // the person's since, which stands.
            if (merged && merged->conflicts >= 0) {
                report.saved_meanwhile.push_back(f);
                // Their save holds none of origin's lines, as an old buffer
                // saved over the merge would not: recorded so, the next look
                // says it once and keeps the merged file in an entry, and a
                // shared branch commits none of that save, which would take
                // origin's lines out there too, until they save again.
                if (const auto now = read_worktree_file(s.worktree(), f))
                    if (const auto saved = blob_id(s, f, *now, false))
                        if (auto row = merge_row(s, MergedFile::Kind::Merged, f, VersionIds{*saved, ids[i].theirs},
                                                 merged->content, target, std::string()))
                            fresh.push_back(std::move(*row));
            }
            // What is in the entry is kiv's own, and the earlier one is kept.
            if (own == rows.end()) left.push_back(f);
            continue;
        }
        const bool clean = merged->conflicts == 0;
        if (merged->both_kept) report.both_kept.push_back(f);
        if (clean) {
            report.merged.push_back(f);
        } else {
            report.conflicted.push_back(f);
            if (sides) {
                report.machine_conflicts.push_back(*sides);
                listed.push_back({*sides, holder, target});
            }
            if (own == rows.end()) left.push_back(f);
        }
        // A merge from the earlier entry starts from no save of the
        // person's: none can undo it.
        if (clean && own != rows.end()) continue;
        if (auto row = merge_row(s, clean ? MergedFile::Kind::Merged : MergedFile::Kind::Conflicted, f,
                                 own == rows.end() ? ids[i] : VersionIds{own->yours, ids[i].theirs},
                                 merged->content, target, clean ? std::string() : holder))
            fresh.push_back(std::move(*row));
    }
    // The collisions between machines, for the watch and kiv status to
    // tell until a save settles them.
    if (!listed.empty())
        if (const auto list = s.own_file(collision_list_name))
            (void)write_own_file(*list, collision_list_text(with_collisions(
                                            parse_collision_list(read_own_file(*list).value_or("")), listed)));
    // Each file merged now starts its record anew.
    std::erase_if(rows, [&](const MergedFile& r) { return std::find(files.begin(), files.end(), r.path) != files.end(); });
    if (record) {
        // The newest rows, so that files merged long ago and never saved
        // since cost no look for ever.
        auto kept = with_rows(std::move(rows), fresh);
        if (kept.size() > merge_record_rows) kept.erase(kept.begin(), kept.end() - merge_record_rows);
        (void)write_merge_record(*record, kept);
    }
    if (left.empty() && drop_entry(s, id)) {
        report.restored = true;
        return;
    }
    report.left_in_stash = std::move(left);
}

bool still_at(const Session& s, const Head& head, const std::string& old) {
    const auto now = read_head(*s.dirs());
    return now && now->ref == head.ref && now->commit == old;
}

}  // namespace

// The hooks and filters that run while files are checked out, for a person
// to look at when that runs out of time.
std::string checkout_helpers(Session& s) {
    std::vector<std::string> named;
    if (auto filters = s.git({"config", "--get-regexp", "^filter\\..*\\.(smudge|process)$"}, s.options().command_limit))
        for (const auto& line : split_nonempty(*filters, '\n')) {
            const std::string key = line.substr(0, line.find(' '));
            named.push_back("the filter " + shown_name(key.substr(7, key.rfind('.') - 7)));
        }
    if (auto hooks = s.git({"rev-parse", "--git-path", "hooks"}, s.options().command_limit)) {
        fs::path dir = path_from_text(*hooks);
        if (dir.is_relative()) dir = s.worktree() / dir;
        for (const char* hook : {"post-checkout", "pre-rebase", "post-rewrite", "reference-transaction"}) {
            std::error_code ec;
            if (fs::is_regular_file(dir / hook, ec)) named.push_back("the " + std::string(hook) + " hook");
        }
    }
    std::string text;
    for (std::size_t i = 0; i < named.size(); ++i)
        text += (i == 0 ? "" : i + 1 == named.size() ? " or " : ", ") + named[i];
    return text;
}

namespace {

std::unexpected<PullError> timed_out(Session& s, GitRunError error, const GrowingLimit& grown,
                                     std::chrono::nanoseconds used, PullReport& report) {
    auto failure = git_failed(s, std::move(error), PullStep::Rebase, report);
    failure.error().limit = used;
    failure.error().next_limit = grown.ran_out(used);
    if (const auto helpers = checkout_helpers(s); !helpers.empty())
        failure.error().message = helpers + " ran while files were checked out";
    return recorded(s, std::move(failure));
}

// The path that git refused to check out ("error: invalid path '...'"):
// one origin may hold but no worktree may, such as a ".git" inside a
// folder, or on Windows a name the system reserves.
std::optional<std::string> refused_path(const GitRunError& error) {
    const auto* nonzero = std::get_if<GitRunError::Nonzero>(&error.kind);
    if (nonzero == nullptr) return std::nullopt;
    constexpr std::string_view said = "error: invalid path '";
    const std::size_t at = nonzero->stderr_text.find(said);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + said.size();
    const std::size_t end = nonzero->stderr_text.find("'\n", from);
    if (end == std::string::npos) return std::nullopt;
    return nonzero->stderr_text.substr(from, end - from);
}

// The entry an update set aside, until it is back in its files or named by
// a pull that went through: one that a failure left behind (a disk that
// filled up while git set it aside) is put back by the next pull before
// anything arrives over its files. Written before the stash, as the newest
// entry then ("-" for none), so that an entry git made but kiv could not
// write down is still found: the newest of kiv's above that one. The
// entry's commit follows once known.
constexpr std::string_view aside_mark_name = "kiv-update-aside";

void mark_aside(const Session& s, const std::optional<std::string>& before, const std::optional<std::string>& id) {
    if (const auto mark = s.own_file(aside_mark_name))
        (void)write_own_file(*mark, before.value_or("-") + '\n' + (id ? *id + '\n' : std::string()));
}

void unmark_aside(const Session& s) {
    std::error_code ec;
    if (const auto mark = s.own_file(aside_mark_name)) fs::remove(*mark, ec);
}

// How kiv set the person's changes aside.
enum class Aside {
    /// In a stash entry of kiv's making, the files back at HEAD's version.
    Done,
    /// A save came in meanwhile: everything is as the person left it.
    SavedMeanwhile,
    /// Something kiv does not write itself (a link, a conflict, no HEAD):
    /// git's stash does it.
    ByGit,
};

// A file as kiv found it: what stands there, its time, and its bytes. Equal
// twice over, no save came in between: a save changes the time, and one in
// the same tick of a coarse clock changes the bytes.
struct Seen {
    WorktreeEntry entry = WorktreeEntry::Missing;
    fs::file_time_type written{};
    std::optional<std::string> content;
    bool operator==(const Seen&) const = default;
};

Seen seen_now(const Session& s, const std::string& f) {
    Seen seen{worktree_entry(s.worktree(), f), {}, std::nullopt};
    if (seen.entry != WorktreeEntry::File) return seen;
    std::error_code ec;
    seen.written = fs::last_write_time(s.worktree() / path_from_text(f), ec);
    seen.content = read_worktree_file(s.worktree(), f);
    return seen;
}

std::string first_line(std::string text) {
    if (const auto eol = text.find('\n'); eol != std::string::npos) text.resize(eol);
    return text;
}

struct AsideFile {
    std::string path;
    /// In the person's index (else untracked).
    bool tracked = false;
    Seen mine;
    /// HEAD's mode and version as git checks it out; nothing when HEAD has
    /// no such file.
    std::optional<std::string> head_mode, head;
    /// What kiv left there when it took the file back.
    std::optional<Seen> left;
};

// Writes `content` only while the file holds `expected` (nothing: no
// file), the compare and the write through one descriptor.
bool write_if_holds(const Session& s, const std::string& path, const std::optional<std::string>& expected,
                    const std::string& content) {
    const auto seen = see_worktree_file(s.worktree(), path);
    if (!seen || seen->missing != !expected || (expected && seen->content != *expected)) return false;
    return write_worktree_file_if(s.worktree(), path, *seen, content);
}

// The file back at HEAD's version, or gone where HEAD has none, and the
// folders that held only it with it.
bool to_head(const Session& s, AsideFile& a) {
    const fs::path p = s.worktree() / path_from_text(a.path);
    std::error_code ec;
    if (a.head) {
        if (!write_if_holds(s, a.path, a.mine.content, *a.head)) return false;
        constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(p, exec, *a.head_mode == "100755" ? fs::perm_options::add : fs::perm_options::remove, ec);
    } else if (worktree_entry(s.worktree(), a.path) == WorktreeEntry::File) {
        if (!fs::remove(p, ec)) return false;
        for (fs::path up = p.parent_path(); up != s.worktree() && up.has_relative_path(); up = up.parent_path())
            if (!fs::is_directory(fs::symlink_status(up, ec)) || !fs::is_empty(up, ec) || !fs::remove(up, ec)) break;
    }
    a.left = seen_now(s, a.path);
    return true;
}

// The person's version back where the file still holds what kiv left.
bool to_mine(const Session& s, const AsideFile& a) {
    if (!a.left) return true;
    if (seen_now(s, a.path) != *a.left) return false;
    if (!a.mine.content) {
        std::error_code ec;
        return a.mine.entry != WorktreeEntry::Missing || fs::remove(s.worktree() / path_from_text(a.path), ec) ||
               worktree_entry(s.worktree(), a.path) == WorktreeEntry::Missing;
    }
    return write_if_holds(s, a.path, a.left->content, *a.mine.content);
}

// The person's changes to `files` set aside the way git's stash sets them
// aside, in an entry of the same shape (HEAD, the index, the untracked
// files as its parents) that git's stash apply and kiv's restore read, but
// made without touching a file, and only then the files taken back, each
// only while it still holds exactly what the entry holds. git's own stash
// reads the files, adds them and takes them back in separate steps: a save
// between two of them was lost, or left the changes staged with the stash
// failed. Here a save at any point is seen, what was taken back goes back
// to the person's version, and the caller waits for the save to settle.
std::expected<Aside, GitRunError> aside_by_kiv(Session& s, const std::vector<std::string>& files,
                                               const std::string& message,
                                               const std::optional<std::string>& before, PullReport& report) {
    const auto limit = s.options().command_limit;
    if (!s.dirs()) return Aside::ByGit;
    auto head_out = s.output({"rev-parse", "-q", "--verify", "HEAD^{commit}"}, limit);
    if (!head_out || head_out->exit_code != 0) return Aside::ByGit;
    const std::string head = first_line(head_out->out);
    if (!is_object_id(head)) return Aside::ByGit;

    std::vector<AsideFile> all;
    for (const auto& f : files) all.push_back(AsideFile{f, false, seen_now(s, f), std::nullopt, std::nullopt, {}});
    const auto find = [&](std::string_view path) -> AsideFile* {
        for (auto& a : all)
            if (a.path == path) return &a;
        return nullptr;
    };
    std::vector<std::string> listed{"--literal-pathspecs", "ls-files", "-z", "-s", "--"};
    listed.insert(listed.end(), files.begin(), files.end());
    auto staged = must(s.output(listed, limit));
    if (!staged) return std::unexpected(std::move(staged.error()));
    for (const auto& row : split_nonempty(staged->out, '\0')) {
        // "<mode> <id> <stage>\t<path>": a conflict or a link is git's.
        const auto tab = row.find('\t');
        if (tab == std::string::npos || row.size() < 2 || row[tab - 1] != '0' || !row.starts_with("100"))
            return Aside::ByGit;
        AsideFile* a = find(std::string_view(row).substr(tab + 1));
        if (a == nullptr) return Aside::ByGit;
        a->tracked = true;
    }
    listed[1] = "ls-tree";
    listed.erase(listed.begin() + 3);
    listed.insert(listed.begin() + 3, head);
    auto in_head = must(s.output(listed, limit));
    if (!in_head) return std::unexpected(std::move(in_head.error()));
    for (const auto& row : split_nonempty(in_head->out, '\0')) {
        // "<mode> <type> <id>\t<path>": only plain files are kiv's to write.
        const auto tab = row.find('\t');
        AsideFile* a = tab == std::string::npos ? nullptr : find(std::string_view(row).substr(tab + 1));
        if (a == nullptr || !(row.starts_with("100644 blob ") || row.starts_with("100755 blob "))) return Aside::ByGit;
        a->head_mode = row.substr(0, 6);
    }
    std::vector<std::string> tracked, untracked;
    for (auto& a : all) {
        if (a.mine.entry != WorktreeEntry::File && a.mine.entry != WorktreeEntry::Missing) return Aside::ByGit;
        if (a.mine.entry == WorktreeEntry::File && !a.mine.content) return Aside::ByGit;
        if (!a.tracked && a.mine.entry == WorktreeEntry::Missing) return Aside::ByGit;
        (a.tracked ? tracked : untracked).push_back(a.path);
        if (!a.head_mode) continue;
        auto version = must(s.output({"cat-file", "--filters", head + ":" + a.path}, limit));
        if (!version) return std::unexpected(std::move(version.error()));
        a.head = std::move(version->out);
    }

    // The words git's stash gives its commits.
    auto on = s.output({"symbolic-ref", "-q", "--short", "HEAD"}, limit);
    const std::string branch = on && on->exit_code == 0 ? first_line(on->out) : std::string("(no branch)");
    auto subject = must(s.output({"log", "-1", "--no-show-signature", "--format=%h %s", head}, limit));
    if (!subject) return std::unexpected(std::move(subject.error()));
    const std::string about = branch + ": " + first_line(subject->out);

    // A copy of the person's index (none when there is none), and an empty
    // one for the untracked files: the person's own is never written here.
    const auto index_copy = s.own_file("kiv-aside-index");
    const auto loose_copy = s.own_file("kiv-aside-untracked");
    if (!index_copy || !loose_copy)
        return std::unexpected(GitRunError{GitRunError::Nonzero{"fatal: kiv's scratch index is in the way\n", 128, 0}});
    struct Gone {
        fs::path a, b;
        ~Gone() {
            std::error_code ec;
            fs::remove(a, ec);
            fs::remove(b, ec);
        }
    } gone{*index_copy, *loose_copy};
    {
        std::error_code ec;
        fs::remove(*index_copy, ec);
        fs::remove(*loose_copy, ec);
        if (fs::exists(s.dirs()->git_dir / "index", ec))
            if (auto copied = copy_to_own_file(s.dirs()->git_dir / "index", *index_copy); !copied)
                return std::unexpected(GitRunError{GitRunError::Nonzero{"fatal: could not copy the index\n", 128, 0}});
    }
    const GitEnvironment in_copy{{"GIT_INDEX_FILE", path_text(*index_copy)}};
    const GitEnvironment in_loose{{"GIT_INDEX_FILE", path_text(*loose_copy)}};
    const auto tree_of = [&](const GitEnvironment& env) -> std::expected<std::string, GitRunError> {
        auto tree = s.git({"write-tree"}, limit, env);
        if (!tree) return tree;
        return first_line(std::move(*tree));
    };
    const auto commit_of = [&](const std::string& tree, std::vector<std::string> parents,
                               const std::string& words) -> std::expected<std::string, GitRunError> {
        std::vector<std::string> args{"commit-tree", "--no-gpg-sign", tree};
        for (auto& p : parents) args.insert(args.end(), {"-p", std::move(p)});
        args.insert(args.end(), {"-m", words});
        auto made = s.git(std::move(args), limit);
        if (!made) return made;
        return first_line(std::move(*made));
    };
    const auto nul_list = [](const std::vector<std::string>& names) {
        std::string input;
        for (const auto& n : names) input += n + '\0';
        return input;
    };

    auto index_tree = tree_of(in_copy);
    if (!index_tree) return std::unexpected(std::move(index_tree.error()));
    auto index_commit = commit_of(*index_tree, {head}, "index on " + about);
    if (!index_commit) return std::unexpected(std::move(index_commit.error()));
    std::vector<std::string> parents{head, *index_commit};
    if (!untracked.empty()) {
        auto added = must(s.output({"update-index", "--add", "--remove", "-z", "--stdin"}, limit, nul_list(untracked),
                                   in_loose));
        if (!added) return std::unexpected(std::move(added.error()));
        auto loose_tree = tree_of(in_loose);
        if (!loose_tree) return std::unexpected(std::move(loose_tree.error()));
        auto loose_commit = commit_of(*loose_tree, {}, "untracked files on " + about);
        if (!loose_commit) return std::unexpected(std::move(loose_commit.error()));
        parents.push_back(*loose_commit);
    }
    if (!tracked.empty()) {
        // The copy's entries without their file times: git reads each file
        // named, rather than take a save in the same second as its last
        // look, of the same size, for unchanged.
        if (auto bare = s.git({"read-tree", *index_tree}, limit, in_copy); !bare)
            return std::unexpected(std::move(bare.error()));
        auto added = must(s.output({"update-index", "--add", "--remove", "-z", "--stdin"}, limit, nul_list(tracked),
                                   in_copy));
        if (!added) return std::unexpected(std::move(added.error()));
    }
    auto work_tree = tree_of(in_copy);
    if (!work_tree) return std::unexpected(std::move(work_tree.error()));
    const std::string words = "On " + branch + ": " + message;
    auto entry = commit_of(*work_tree, parents, words);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // git read each file between two looks of kiv's: unchanged at both, the
    // entry holds what the person saved. A save begun since the last
    // settled look, caught between two of an editor's writes, is as
    // unchanged at both looks, but not settled: the entry would hold half
    // of it, and the rest would land after kiv took the file back.
    for (const auto& a : all)
        if (seen_now(s, a.path) != a.mine) return Aside::SavedMeanwhile;
    if (!saves_settled(s, files).settled) return Aside::SavedMeanwhile;

    if (auto stored = s.git({"stash", "store", "-m", words, *entry}, limit); !stored)
        return std::unexpected(std::move(stored.error()));
    report.stashed = *entry;
    report.stashed_as = "stash@{0}";
    mark_aside(s, before, report.stashed);
    const auto forget = [&]() {
        if (drop_entry(s, *entry)) {
            report.stashed.reset();
            report.stashed_as.reset();
            unmark_aside(s);
        }
    };
    // The index first, under git's own lock, so that no commit of the
    // person's in between records a file taken back over their staging.
    if (!tracked.empty()) {
        auto reset = must(s.output({"--literal-pathspecs", "reset", "-q", head, "--pathspec-from-file=-",
                                    "--pathspec-file-nul"},
                                   limit, nul_list(tracked)));
        if (!reset) {
            forget();
            return std::unexpected(std::move(reset.error()));
        }
    }
    bool saved = false, unwritten = false;
    for (auto& a : all) {
        if (seen_now(s, a.path) != a.mine) {
            saved = true;
            break;
        }
        if (!to_head(s, a)) {
            // A save between the look and the write is a save, not a fault.
            (seen_now(s, a.path) != a.mine ? saved : unwritten) = true;
            break;
        }
    }
    // A save to a file already taken back, while the others were: the
    // update would stop on it, with the entry no longer fitting the file.
    for (const auto& a : all)
        if (!saved && !unwritten && a.left && seen_now(s, a.path) != *a.left) saved = true;
    if (saved || unwritten) {
        // Everything back as the person left it: the files, then the index
        // as the entry holds it; the entry goes unless a file could not
        // take the person's version back.
        bool all_back = true;
        for (const auto& a : all) all_back = to_mine(s, a) && all_back;
        if (!tracked.empty())
            (void)s.output({"--literal-pathspecs", "reset", "-q", *index_commit, "--pathspec-from-file=-",
                            "--pathspec-file-nul"},
                           limit, nul_list(tracked));
        (void)s.output({"update-index", "-q", "--refresh"}, limit);
        if (all_back) {
            forget();
        } else {
            // Named, and no longer kiv's to bring back: the file holds a
            // newer save, which the entry must not be applied over.
            unmark_aside(s);
        }
        if (unwritten)
            return std::unexpected(GitRunError{GitRunError::Nonzero{"fatal: kiv could not write your files\n", 128, 0}});
        return Aside::SavedMeanwhile;
    }
    // git's checkout then trusts the files' times, as after its own stash.
    (void)s.output({"update-index", "-q", "--refresh"}, limit);
    return Aside::Done;
}

bool already_in_place(Session& s, const std::string& id);

// git's stash failed after it stored the entry: a save that came in while
// git took the files back stops its reverse apply, with the changes left
// added to the index. The index entries of `files` go back to what they
// were (`staged`, git's ls-files -s -z), for kiv stages nothing.
bool staged_back(Session& s, const std::vector<std::string>& files, const std::string& staged,
                 PullReport& report) {
    const auto limit = s.options().command_limit;
    std::string info;
    for (const auto& f : files) {
        bool found = false;
        for (const auto& row : split_nonempty(staged, '\0')) {
            const auto tab = row.find('\t');
            if (tab != std::string::npos && std::string_view(row).substr(tab + 1) == f) {
                info += row + '\0';
                found = true;
            }
        }
        if (!found) {
            info += "0 " + std::string(report.stashed->size(), '0') + "\t" + f + '\0';
        }
    }
    return must(s.output({"update-index", "-z", "--index-info"}, limit, info)).has_value();
}

// An entry git's failed stash stored and that would not go back: where
// every file still holds the person's version (a newer one than the
// entry's), the entry is theirs to keep, no longer kiv's to bring back:
// applied over the newer save it would fail at every pull. Where a file
// was taken back, the entry stays kiv's.
void keep_as_theirs(Session& s, const std::vector<std::string>& files, PullReport& report) {
    const auto limit = s.options().command_limit;
    std::vector<std::string> untracked;
    {
        std::vector<std::string> listed{"--literal-pathspecs", "ls-files", "-z", "--"};
        listed.insert(listed.end(), files.begin(), files.end());
        const auto in_index = must(s.output(std::move(listed), limit));
        if (!in_index) return;
        const auto known = split_nonempty(in_index->out, '\0');
        for (const auto& f : files)
            if (std::find(known.begin(), known.end(), f) == known.end()) untracked.push_back(f);
    }
    std::vector<std::string> args{"--literal-pathspecs", "diff", "--name-only", "-z", "--no-renames", "HEAD", "--"};
    args.insert(args.end(), files.begin(), files.end());
    const auto differ = must(s.output(std::move(args), limit));
    if (!differ) return;
    const auto changed = split_nonempty(differ->out, '\0');
    for (const auto& f : files) {
        const bool loose = std::find(untracked.begin(), untracked.end(), f) != untracked.end();
        const bool mine = loose ? worktree_entry(s.worktree(), f) != WorktreeEntry::Missing
                                : std::find(changed.begin(), changed.end(), f) != changed.end();
        if (!mine) return;
    }
    if (already_in_place(s, *report.stashed)) {
        if (drop_entry(s, *report.stashed)) {
            report.stashed.reset();
            report.stashed_as.reset();
        }
    }
    unmark_aside(s);
}

std::expected<bool, PullError> set_aside(Session& s, const std::vector<std::string>& files,
                                         PullReport& report, const std::string& message) {
    const auto before = stash_top(*s.dirs());
    mark_aside(s, before, std::nullopt);
    const auto could_not = [&](GitRunError error) -> std::unexpected<PullError> {
        if (is_identity_error(error)) return failed(s, std::move(error), report, PullStep::Stash);
        auto failure = git_failed(s, std::move(error), PullStep::Stash, report);
        failure.error().message = "kiv could not set aside your changes to " + shown_names(files) +
                                  ", which also arrived; nothing was pulled";
        return recorded(s, std::move(failure));
    };
    auto by_kiv = aside_by_kiv(s, files, message, before, report);
    if (!by_kiv) {
        if (!report.stashed) unmark_aside(s);
        return could_not(std::move(by_kiv.error()));
    }
    if (*by_kiv == Aside::Done) return true;
    if (*by_kiv == Aside::SavedMeanwhile && report.stashed) {
        // Told, not waited on quietly: the entry is the only copy of what
        // the person had saved before a save over the version kiv left.
        return recorded(s, refuse(Kind::GitFailed, PullStep::Stash,
                                  "your changes to " + shown_names(files) +
                                      " were saved again while kiv set them aside: the newest save is in the file, "
                                      "and what you had saved before is kept in " +
                                      report.stashed_as.value_or("the stash") + "; nothing was pulled",
                                  report));
    }
    if (*by_kiv == Aside::SavedMeanwhile) {
        unmark_aside(s);
        PullError waiting{Kind::WaitingForEdits, PullStep::Rebase, std::nullopt, {}, report};
        waiting.conflicts = files;
        waiting.edited_at = Clock::now();
        waiting.message = "your changes to " + shown_names(files) + " are still being saved";
        return std::unexpected(std::move(waiting));
    }
    std::string input;
    for (const auto& f : files) input += f + '\0';
    std::vector<std::string> listed{"--literal-pathspecs", "ls-files", "-s", "-z", "--"};
    listed.insert(listed.end(), files.begin(), files.end());
    const auto staged_before = must(s.output(std::move(listed), s.options().command_limit));
    auto stashed = must(s.output({"--literal-pathspecs", "stash", "push", "--include-untracked", "-m",
                                  message, "--pathspec-from-file=-",
                                  "--pathspec-file-nul"},
                                 s.options().command_limit, input));
    if (!stashed) {
        // git stores the entry before it takes the files back (a full disk
        // can stop it there): one it made goes back, or is named.
        if ((report.stashed = new_stash_entry(s, before))) {
            report.stashed_as = "stash@{0}";
            const bool restaged = staged_before && staged_back(s, files, staged_before->out, report);
            put_back(s, report);
            if (report.stashed) {
                mark_aside(s, before, report.stashed);
                if (restaged) keep_as_theirs(s, files, report);
            }
        }
        if (!report.stashed) unmark_aside(s);
        return could_not(std::move(stashed.error()));
    }
    report.stashed = new_stash_entry(s, before);
    if (report.stashed) {
        report.stashed_as = "stash@{0}";
        mark_aside(s, before, report.stashed);
    } else {
        unmark_aside(s);
    }
    return report.stashed.has_value();
}

// Whether the files hold what the entry holds of them already: git stopped
// before it took them back (a full disk), so the entry is a copy.
bool already_in_place(Session& s, const std::string& id) {
    const auto limit = s.options().command_limit;
    const auto names = must(s.output({"diff", "--name-only", "-z", "--no-renames", id + "^1", id}, limit));
    if (!names || names->out.empty()) return false;
    std::vector<std::string> args{"--literal-pathspecs", "diff", "--quiet", id, "--"};
    for (auto& f : split_nonempty(names->out, '\0')) args.push_back(std::move(f));
    const auto same = s.output(std::move(args), limit);
    return same && same->exit_code == 0;
}

// Whether a file of the entry's stands changed now from what the entry took
// it back to: a save of the person's since.
bool saved_since(Session& s, const std::string& id) {
    const auto limit = s.options().command_limit;
    const auto names = must(s.output({"diff", "--name-only", "-z", "--no-renames", id + "^1", id}, limit));
    if (!names || names->out.empty()) return false;
    // Against what the entry took them back to, whatever was committed
    // since (kiv's own commit of those saves, too).
    std::vector<std::string> args{"--literal-pathspecs", "diff", "--quiet", id + "^1", "--"};
    for (auto& f : split_nonempty(names->out, '\0')) args.push_back(std::move(f));
    const auto same = s.output(std::move(args), limit);
    return same && same->exit_code == 1;
}

// An entry that an earlier update set aside and could not put back: back
// into its files first, or the pull stops and names it.
std::expected<void, PullError> bring_back_earlier(Session& s, PullReport& report) {
    const auto mark = s.own_file(aside_mark_name);
    const auto text = mark ? read_own_file(*mark, 256) : std::nullopt;
    if (!text) return {};
    const auto lines = split_nonempty(*text, '\n');
    const auto listed = s.git({"stash", "list", "--format=%H %gs"}, s.options().command_limit);
    if (!listed) return failed(s, std::move(listed.error()), report, PullStep::Restore);
    // The entry named, or else the newest of kiv's made since the mark.
    std::string id = lines.size() > 1 ? lines[1] : std::string();
    std::optional<std::string> name;
    std::size_t at = 0;
    for (const auto& entry : split_nonempty(*listed, '\n')) {
        const std::string commit = entry.substr(0, entry.find(' '));
        if (id.empty() && !lines.empty() && commit == lines[0]) break;
        if ((id.empty() && contains(entry, set_aside_arrived_message)) || (!id.empty() && commit == id)) {
            id = commit;
            name = "stash@{" + std::to_string(at) + "}";
            break;
        }
        ++at;
    }
    if (!name || !is_object_id(id)) {
        // Brought back or dropped by the person since, or never made.
        unmark_aside(s);
        return {};
    }
    auto applied = s.git({"stash", "apply", "-q", "--index", id}, s.options().command_limit);
    if (applied || already_in_place(s, id)) {
        // Back in the files; an entry that would not drop stays a copy.
        (void)drop_entry(s, id);
        unmark_aside(s);
        return {};
    }
    // The person saved those files again since (an editor that kept its
    // buffer writes all of it back): their newer saves are in place, and
    // the entry stays in the stash, named, for them to look at. Stopping
    // every pull on it would keep them from origin for good.
    if (saved_since(s, id)) {
        report.earlier_kept = id;
        report.earlier_kept_as = *name;
        unmark_aside(s);
        return {};
    }
    report.stashed = id;
    report.stashed_as = *name;
    auto failure = git_failed(s, std::move(applied.error()), PullStep::Restore, report);
    failure.error().message = "your changes that an earlier pull set aside are still in " + *name +
                              ", and git could not put them back; nothing was pulled";
    return recorded(s, std::move(failure));
}

// A failure of the update after the files were set aside: they go back, or
// the failure names the entry that holds them.
std::unexpected<PullError> failed_aside(Session& s, std::unexpected<PullError> failure, PullReport& report) {
    put_back(s, report);
    failure.error().done.stashed = report.stashed;
    failure.error().done.stashed_as = report.stashed_as;
    if (!report.stashed) unmark_aside(s);
    return failure;
}

// git's lock on the index taken, and the files brought from `old` to
// `target` through it. False, with the lock let go, when HEAD moved before
// kiv held it.
std::expected<bool, GitRunError> update_held(Session& s, std::optional<HeldUpdate>& held, const Head& head,
                                             const std::string& old, const std::string& target,
                                             std::chrono::nanoseconds limit) {
    held.reset();
    auto taken = HeldUpdate::take(s);
    if (!taken) return std::unexpected(std::move(taken.error()));
    held.emplace(std::move(*taken));
    // A commit of the person's that ended just before the lock was taken
    // moved HEAD: the caller looks again, as for any move.
    if (!still_at(s, head, old)) {
        held.reset();
        return false;
    }
    auto updated = held->read_tree(s, old, target, limit);
    if (!updated) {
        // The person's index stays as it was; the files, as git's read-tree
        // left them (see move_to).
        held.reset();
        return std::unexpected(std::move(updated.error()));
    }
    return true;
}

}  // namespace

// Moves the branch from `old` to `target` and brings the index and worktree
// along, path by path. False when someone moved the branch meanwhile: what
// they did stays, and the caller looks again.
//
// The order is git's own checkout's: git's index lock is taken before any
// file changes and held until the branch has moved, and git writes the new
// index into a copy of the person's, which becomes the index through the
// lock. No git of the person's can commit the files of `target` over the
// HEAD of `old`, or `old`'s over `target`'s: theirs fails at once on the
// lock and is tried again. When read-tree fails part way (a full disk), the
// person's index stays as it was and the files as git left them: any file
// kiv cannot tell from a save of the person's made meanwhile, so it writes
// over none; each holds origin's version, or what git could not finish,
// and the next pull takes it as a change of the person's to a file that
// also arrived.
std::expected<bool, PullError> move_to(Session& s, const std::string& branch, const Head& head,
                                       const std::string& old, const std::string& target,
                                       PullReport& report, const NameSides* names) {
    const auto limit = s.options().command_limit;

    const GrowingLimit update_limit(s, update_limit_name, limit, s.options().max_fetch_limit);
    std::optional<HeldUpdate> held;
    const auto update = [&]() { return update_held(s, held, head, old, target, update_limit.current()); };
    if (!still_at(s, head, old)) return false;
    if (auto earlier = bring_back_earlier(s, report); !earlier) return std::unexpected(std::move(earlier.error()));
    auto updated = update();
    if (updated && !*updated) return false;
    std::vector<std::string> overlap;
    if (!updated) {
        if (std::holds_alternative<GitRunError::Timeout>(updated.error().kind))
            return timed_out(s, std::move(updated.error()), update_limit, update_limit.current(), report);
        // git read-tree writes nothing when a path it must update holds
        // changes of the person's: find which.
        auto arrived_names = must(s.output({"diff-tree", "-r", "-z", "--name-only", "--no-renames", old, target}, limit));
        if (!arrived_names) return failed(s, std::move(arrived_names.error()), report);
        auto arrived = split_nonempty(arrived_names->out, '\0');
        std::sort(arrived.begin(), arrived.end());
        auto changed = person_changes(s);
        if (!changed) return failed(s, std::move(changed.error()), report);
        // Between machines a name that is a file on one side and a folder
        // on the other collides too: git writes neither over the other.
        const auto collides = [&](const std::string& f) {
            if (std::binary_search(arrived.begin(), arrived.end(), f)) return true;
            if (names == nullptr) return false;
            const auto under = std::lower_bound(arrived.begin(), arrived.end(), f + "/");
            if (under != arrived.end() && under->starts_with(f + "/")) return true;
            for (std::size_t at = f.find('/'); at != std::string::npos; at = f.find('/', at + 1))
                if (std::binary_search(arrived.begin(), arrived.end(), f.substr(0, at))) return true;
            return false;
        };
        for (const auto& f : *changed)
            if (collides(f)) overlap.push_back(f);
        if (overlap.empty()) {
            if (auto refused = refused_path(updated.error())) {
                auto failure = git_failed(s, std::move(updated.error()), PullStep::Rebase, report);
                failure.error().message = "origin/" + branch + " holds " + shown_name(*refused) +
                                          ", a path git refuses to write into a worktree; nothing was pulled";
                return recorded(s, std::move(failure));
            }
            return failed(s, std::move(updated.error()), report);
        }

        // What kiv took back of its own commits must come back into the
        // files now: left waiting, it would only be committed again.
        const auto policy = names != nullptr ? PullOptions::ChangedArrived::Merge : s.options().changed_arrived;
        // When a save is under way, the time it counts as made: the quiet
        // period runs from there.
        const auto settling = [&]() -> std::optional<Clock::time_point> {
            const Settled saves = saves_settled(s, overlap);
            if (saves.settled) return std::nullopt;
            return saves.until - std::chrono::duration_cast<Clock::duration>(s.options().settle);
        };
        PullError waiting{Kind::WaitingForEdits, PullStep::Rebase, std::nullopt, {}, report};
        waiting.conflicts = overlap;
        if (policy == PullOptions::ChangedArrived::Wait || (waiting.edited_at = settling())) {
            waiting.message = "your changes to " + shown_names(overlap) + " are not committed, and " +
                              (overlap.size() == 1 ? "that file" : "those files") + " also changed on origin";
            return std::unexpected(std::move(waiting));
        }
        if (policy == PullOptions::ChangedArrived::MergeWhenClean) {
            auto clean = merges_clean(s, branch, overlap, old, target);
            if (!clean) return failed(s, std::move(clean.error()), report);
            if (!clean->linked.empty()) {
                waiting.message = shown_names(clean->linked) + (clean->linked.size() == 1 ? " is" : " are") +
                                  " a link on your side or origin's, and kiv merges no links: your changes"
                                  " stay as they are until you commit them or run 'kiv pull'";
                return std::unexpected(std::move(waiting));
            }
            if (!clean->clean) {
                waiting.message = "your uncommitted changes to " + shown_names(overlap) +
                                  " and origin's touch the same lines";
                return std::unexpected(std::move(waiting));
            }
        }
        // Looked at once more just before anything is written: a save that
        // began meanwhile is left to finish.
        if ((waiting.edited_at = settling())) {
            waiting.message = "your changes to " + shown_names(overlap) + " are still being saved";
            return std::unexpected(std::move(waiting));
        }
        if (!still_at(s, head, old)) return false;
        std::string message(set_aside_arrived_message);
        if (names != nullptr && *names) {
            // Named for the person: whose lines these are, and when.
            std::string whose;
            for (const auto& f : overlap) {
                const MachineConflict sides = (*names)(f);
                whose += (whose.empty() ? ": " : "; ") + sides.this_machine + "'s " + f +
                         (sides.this_time.empty() ? "" : " of " + sides.this_time);
            }
            message += whose;
        }
        auto aside = set_aside(s, overlap, report, message);
        if (!aside) return std::unexpected(std::move(aside.error()));
        updated = update();
        if (!updated) {
            if (std::holds_alternative<GitRunError::Timeout>(updated.error().kind))
                return failed_aside(
                    s, timed_out(s, std::move(updated.error()), update_limit, update_limit.current(), report), report);
            return failed_aside(s, failed(s, std::move(updated.error()), report), report);
        }
        if (!*updated) {
            put_back(s, report);
            if (!report.stashed) {
                unmark_aside(s);
                return false;
            }
        }
    }
    // HEAD must still name the branch at the old tip, and the branch moves
    // only from there: a reset or update-ref of the person's, which takes
    // no index lock, wins.
    const std::string message = "kiv: pull from origin/" + branch;
    const auto moved = held && still_at(s, head, old) &&
                       (head.ref.empty()
                            ? s.git({"update-ref", "--no-deref", "-m", message, "HEAD", target, old}, limit)
                            : s.git({"update-ref", "-m", message, head.ref, target, old}, limit))
                           .has_value();
    if (!moved) {
        // The files go back to `old`, which the person's index, never
        // touched, still holds.
        if (held) (void)held->read_tree(s, target, old, update_limit.current());
        held.reset();
        put_back(s, report);
        // An entry that could not go back stays named, not swept up by
        // the next look.
        if (report.stashed)
            return refuse(Kind::BranchMoved, PullStep::Rebase,
                          "the branch in " + shown(s) + " moved while kiv pulled; what you did stays,"
                          " and nothing was pulled",
                          report);
        unmark_aside(s);
        return false;
    }
    update_limit.succeeded();
    if (!held->commit()) {
        // The branch has moved but the index could not take git's new one
        // (on Windows, a program holding it open): git brings it level, as
        // a read-tree without -u does, leaving the files alone.
        (void)s.git({"read-tree", "-m", old, target}, limit);
    }
    held.reset();
    if (report.stashed && !overlap.empty()) merge_back(s, branch, overlap, old, target, report, names);
    // Back in place or named in what this pull says: nothing for the next.
    if (report.stashed) unmark_aside(s);
    return true;
}

std::expected<bool, PullError> take_back(Session& s, const std::string& branch, const Head& head,
                                         const std::string& old, const std::string& base, const std::string& target,
                                         const NameSides& names, PullReport& report) {
    const auto limit = s.options().command_limit;
    if (head.ref.empty() || !still_at(s, head, old)) return false;
    // Each changed path with its change ('D' for deleted), by path.
    using Changes = std::vector<std::pair<std::string, char>>;
    const auto changes_in = [&](const std::string& from, const std::string& to) -> std::expected<Changes, GitRunError> {
        auto out = must(s.output({"diff-tree", "-r", "-z", "--name-status", "--no-renames", from, to}, limit));
        if (!out) return std::unexpected(std::move(out.error()));
        const auto fields = split_nonempty(out->out, '\0');
        Changes listed;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) listed.emplace_back(fields[i + 1], fields[i].front());
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    auto ours = changes_in(base, old);
    if (!ours) return failed(s, std::move(ours.error()), report);
    auto arrived = changes_in(base, target);
    if (!arrived) return failed(s, std::move(arrived.error()), report);
    std::vector<std::string> both;
    // Deleted here and edited there: git brings the edit in over the
    // missing file without a word, and the deletion is said afterwards.
    std::vector<std::string> deleted_here;
    for (auto a = ours->begin(), b = arrived->begin(); a != ours->end() && b != arrived->end();) {
        if (a->first < b->first) {
            ++a;
        } else if (b->first < a->first) {
            ++b;
        } else {
            both.push_back(a->first);
            if (a->second == 'D' && b->second != 'D') deleted_here.push_back(a->first);
            ++a;
            ++b;
        }
    }
    // Nothing moves while a save to one of them is under way: the file is
    // written once, after the person's editor is done with it.
    if (const Settled saves = saves_settled(s, both); !saves.settled) {
        PullError waiting{Kind::WaitingForEdits, PullStep::Rebase, std::nullopt, {}, report};
        waiting.conflicts = both;
        waiting.edited_at = saves.until - std::chrono::duration_cast<Clock::duration>(s.options().settle);
        waiting.message = "your changes to " + shown_names(both) + " are still being saved";
        return std::unexpected(std::move(waiting));
    }
    {
        // The branch steps back to where it left origin's line, under git's
        // index lock and only from `old`; the index follows, the files stay
        // as they are, and kiv's commits are uncommitted changes again.
        auto taken = HeldUpdate::take(s);
        if (!taken) return failed(s, std::move(taken.error()), report);
        if (!still_at(s, head, old)) return false;
        auto indexed = taken->read_index(s, old, base, limit);
        if (!indexed) return failed(s, std::move(indexed.error()), report);
        auto stepped = s.git({"update-ref", "-m", "kiv: your saves taken back into the files, to merge with origin/" +
                                                      branch,
                              head.ref, base, old},
                             limit);
        if (!stepped) return false;
        if (!taken->commit()) (void)s.git({"read-tree", "-m", old, base}, limit);
    }
    const Head at_base{head.ref, base};
    auto moved = move_to(s, branch, at_base, base, target, report, &names);
    if (!moved || !*moved) return moved;
    const auto among = [](const std::vector<std::string>& list, const std::string& f) {
        return std::find(list.begin(), list.end(), f) != list.end();
    };
    for (const auto& f : deleted_here)
        // A file the person saved again since merged as any other did.
        if (!among(report.merged, f) && !among(report.conflicted, f) && !among(report.left_in_stash, f) &&
            worktree_entry(s.worktree(), f) == WorktreeEntry::File)
            collided(report, FileCollision::Kind::DeletedHere, f, &names);
    return moved;
}

std::vector<std::string> status_paths(std::string_view text) {
    std::vector<std::string> paths;
    for (auto& entry : parse_porcelain_v2(text)) {
        paths.push_back(std::move(entry.path));
        // A rename's old path: the person changed it too.
        if (!entry.original_path.empty()) paths.push_back(std::move(entry.original_path));
    }
    return paths;
}

}  // namespace kiv::detail
