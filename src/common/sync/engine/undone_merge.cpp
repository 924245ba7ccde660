// The look for a save that undid a merge of kiv's: the record kiv's merge
// left (merge_record.hpp) against the files as they stand now.
#include <kiv/sync/share.hpp>

#include <algorithm>
#include <utility>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/engine/merge_record.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/policy/common.hpp"
#include "sync/engine/query.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/share_internal.hpp"
#include "sync/engine/update_support.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using detail::MergedFile;

constexpr std::string_view undone_index_name = "kiv-undone-index";

// What one pass over the record found, and the record as it leaves it.
struct Pass {
    std::vector<MergedFile> rows;
    bool changed = false;
};

// Rows whose file a commit took since go; the others follow HEAD. A
// commit that took a file as kiv merged it (kiv's own, on a shared branch,
// once the merge settled) keeps its row: an editor's old buffer may still
// come back over it, and would be the next commit otherwise.
std::expected<void, GitRunError> follow_head(detail::Session& s, Pass& pass, const std::string& head) {
    std::vector<std::string> names;
    for (const auto& r : pass.rows)
        if (r.head != head) names.push_back(head + ":" + r.path);
    if (names.empty()) return {};
    const auto ids = detail::object_ids(s, names);
    if (!ids) return std::unexpected(ids.error());
    std::size_t at = 0;
    std::erase_if(pass.rows, [&](MergedFile& r) {
        if (r.head == head) return false;
        const auto& now = (*ids)[at++];
        r.head = head;
        const std::string id = now.value_or("");
        return id != r.origin && (r.kind == MergedFile::Kind::Conflicted || id != r.merged);
    });
    pass.changed = true;
    return {};
}

// Each file against its row: still as kiv merged it, back to the person's
// version (undone), or anything else (the row goes).
std::expected<void, GitRunError> compare_files(detail::Session& s, Pass& pass) {
    for (auto it = pass.rows.begin(); it != pass.rows.end();) {
        MergedFile& r = *it;
        const FileStamp now = detail::stamp_of(s.worktree() / detail::path_from_text(r.path));
        if (now == r.stamp) {
            ++it;
            continue;
        }
        const auto content = detail::read_worktree_file(s.worktree(), r.path);
        std::optional<std::string> id;
        if (content) {
            auto hashed = detail::blob_id(s, r.path, *content, false);
            if (!hashed) return std::unexpected(hashed.error());
            id = std::move(*hashed);
        }
        pass.changed = true;
        const bool merged = r.kind != MergedFile::Kind::Conflicted;
        if (id == r.merged) {
            // Saved back as kiv merged it: a later undo is a new one.
            if (merged) {
                r.kind = MergedFile::Kind::Merged;
                r.entry.clear();
            }
        } else if (!merged || id != r.yours) {
            it = pass.rows.erase(it);
            continue;
        } else if (r.kind == MergedFile::Kind::Merged) {
            r.kind = MergedFile::Kind::Undone;
        }
        r.stamp = now;
        ++it;
    }
    return {};
}

std::unexpected<GitRunError> said_no(const GitOutput& out) { return std::unexpected(detail::nonzero(out)); }

// A stash entry of kiv's whose files are `rows` as kiv merged them, on
// HEAD: "kiv restore" brings them back beside the person's, and
// "git checkout ENTRY -- FILE" in their place.
std::expected<std::string, GitRunError> keep_merged(detail::Session& s, const std::vector<const MergedFile*>& rows,
                                                    const std::string& branch) {
    const auto limit = s.options().command_limit;
    const auto index = s.own_file(undone_index_name);
    if (!index) return std::unexpected(GitRunError{GitRunError::Nonzero{"fatal: cannot write in the git directory\n", 128, 0}});
    const detail::RemoveOnExit remove(*index);
    const GitEnvironment env{{"GIT_INDEX_FILE", detail::path_text(*index)}};
    if (auto read = s.git({"read-tree", "HEAD"}, limit, env); !read) return std::unexpected(read.error());
    std::vector<std::string> listed{"--literal-pathspecs", "ls-files", "-s", "-z", "--"};
    for (const auto* r : rows) listed.push_back(r->path);
    auto modes = s.output(listed, limit, {}, env);
    if (!modes) return std::unexpected(modes.error());
    std::string input;
    for (const auto* r : rows) {
        // The file's mode in HEAD (an executable stays one); a plain file's otherwise.
        std::string mode = "100644";
        for (const auto entry : split_fields(modes->out, '\0'))
            if (const std::size_t tab = entry.find('\t'); tab != std::string_view::npos && entry.substr(tab + 1) == r->path)
                mode = std::string(entry.substr(0, entry.find(' ')));
        input += mode + " " + r->merged + "\t" + r->path + '\0';
    }
    auto added = s.output({"update-index", "-z", "--index-info"}, limit, input, env);
    if (!added) return std::unexpected(added.error());
    if (added->exit_code != 0) return said_no(*added);
    auto tree = s.git({"write-tree"}, limit, env);
    if (!tree) return std::unexpected(tree.error());
    std::vector<std::string> paths;
    for (const auto* r : rows) paths.push_back(r->path);
    const std::string message = "kiv: " + shown_names(paths) + " as kiv merged " + (rows.size() == 1 ? "it" : "them") +
                                " with origin/" + branch + ", before a save took origin's lines out again";
    // git stash's own shape: the files' commit on HEAD and on the index's,
    // which holds HEAD's tree.
    auto index_commit = s.output({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "index on " + branch}, limit);
    if (!index_commit) return std::unexpected(index_commit.error());
    if (index_commit->exit_code != 0) return said_no(*index_commit);
    const std::string i = index_commit->out.substr(0, index_commit->out.find('\n'));
    auto made = s.output({"commit-tree", *tree, "-p", "HEAD", "-p", i, "-m", message}, limit);
    if (!made) return std::unexpected(made.error());
    if (made->exit_code != 0) return said_no(*made);
    const std::string entry = made->out.substr(0, made->out.find('\n'));
    auto stored = s.output({"stash", "store", "-m", message, entry}, limit);
    if (!stored) return std::unexpected(stored.error());
    if (stored->exit_code != 0) return said_no(*stored);
    return entry;
}

struct Found {
    std::vector<UndoneMerge> undone;
    /// The record or the stash would change: a pass under the lock is due.
    bool to_write = false;
};

// One pass over the record; with `write`, under the pull lock, the record
// rewritten and each undo found now kept in an entry.
std::expected<Found, GitRunError> look_once(detail::Session& s, const fs::path& record, bool write) {
    Pass pass{detail::read_merge_record(record)};
    if (pass.rows.empty()) return Found{};
    const auto head = s.dirs() ? detail::read_head(*s.dirs()) : std::nullopt;
    if (!head || head->commit.empty()) return Found{};
    if (auto followed = follow_head(s, pass, head->commit); !followed) return std::unexpected(followed.error());
    if (auto compared = compare_files(s, pass); !compared) return std::unexpected(compared.error());

    Found found;
    std::vector<MergedFile*> fresh;
    for (auto& r : pass.rows)
        if (r.kind == MergedFile::Kind::Undone && r.entry.empty()) fresh.push_back(&r);
    found.to_write = pass.changed || !fresh.empty();
    if (write && !fresh.empty()) {
        const std::string branch = head->ref.starts_with(detail::branch_ref_prefix)
                                       ? head->ref.substr(detail::branch_ref_prefix.size())
                                       : std::string("HEAD");
        auto kept = keep_merged(s, std::vector<const MergedFile*>(fresh.begin(), fresh.end()), branch);
        if (!kept) return std::unexpected(kept.error());
        for (auto* r : fresh) r->entry = *kept;
    }
    for (const auto& r : pass.rows) {
        if (r.kind != MergedFile::Kind::Undone) continue;
        const bool now = write && std::find(fresh.begin(), fresh.end(), &r) != fresh.end();
        found.undone.push_back({r.path, r.entry, now ? "stash@{0}" : std::string(), now});
    }
    if (write && (pass.changed || !fresh.empty())) (void)detail::write_merge_record(record, pass.rows);
    return found;
}

}  // namespace

std::expected<std::vector<UndoneMerge>, PullError> look_for_undone_merges(const fs::path& top,
                                                                          std::chrono::nanoseconds limit,
                                                                          const GitRunner& runner,
                                                                          std::chrono::milliseconds lock_wait) {
    const auto record = detail::Session::own_file_of(top, detail::merge_record_name);
    if (!record || !fs::exists(*record)) return std::vector<UndoneMerge>{};
    PullOptions options;
    options.command_limit = limit;
    options.runner = runner;
    // A look that changes nothing runs unlocked; one that would change the
    // record or the stash looks again under the lock, as a pull would.
    {
        detail::Session s(top, options, home_dir_unmade(), false);
        auto found = look_once(s, *record, false);
        if (!found) return detail::query_failed(std::move(found.error()));
        if (!found->to_write) return std::move(found->undone);
        auto held = detail::take_pull_lock(top, lock_wait);
        if (!held) return std::move(found->undone);
        detail::Session locked(top, options, home_dir_unmade(), false);
        auto again = look_once(locked, *record, true);
        if (!again) return detail::query_failed(std::move(again.error()));
        return std::move(again->undone);
    }
}

}  // namespace kiv
