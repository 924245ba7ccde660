// The merge of one file that keeps both machines' lines where git's own
// merge would stop on a conflict: where the only collision is lines each
// side added at the same place (merge_both_added), or where the path's
// merge=union asks for it, and never where git's attributes forbid a text merge (-merge, binary,
// a merge driver of the person's). Origin's lines come first, then this
// machine's, whichever way. Works through the pull's Session, on its
// thread; writes only its scratch files in the git directory. Internal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/git/git_run_error.hpp>

#include "sync/engine/session.hpp"
#include "sync/policy/both_added.hpp"

namespace kiv::detail {

/// How both sides came to be kept.
enum class KeptBy {
    /// Each side only added lines at the same place.
    BothAdded,
    /// The path's merge=union: git's union merge.
    Union,
};

struct BothKept {
    std::string text;
    KeptBy by = KeptBy::BothAdded;
};

/// How git's merge would treat `path` (as git lists it), from the
/// attributes git reads in the worktree (.gitattributes, the git
/// directory's info/attributes, core.attributesFile).
[[nodiscard]] std::expected<MergeAttribute, GitRunError> merge_attribute_of(Session& s, std::string_view path);

/// The text of `path` with both sides kept, from the common version `base`
/// (nothing: the path is new on both sides), this machine's `ours` and
/// origin's `theirs`; or nothing when this is not such a case (then
/// whatever the caller does today stands: git's merge, or a conflict).
/// Union: git merge-file --union, origin's side first, whatever the sides
/// changed. Text: merge_both_added (changes elsewhere taken in as git's
/// merge takes them), and nothing for a path new on both sides (two files
/// that share a name are not lines added to one). Binary and Driver:
/// nothing. Call it where git's merge of the file stopped on a conflict:
/// where git merged it clean, git's merge stands.
[[nodiscard]] std::expected<std::optional<BothKept>, GitRunError> keep_both_sides(
    Session& s, std::string_view path, const std::optional<std::string>& base, std::string_view ours,
    std::string_view theirs);

/// As keep_both_sides, with the versions named as git cat-file reads them
/// (a blob's id, "<commit>:<path>"); a base that names nothing is a path new
/// on both sides, and nothing comes back when ours or theirs names nothing
/// (a side deleted the path: no lines to add to).
[[nodiscard]] std::expected<std::optional<BothKept>, GitRunError> keep_both_sides_of(
    Session& s, std::string_view path, const std::string& base, const std::string& ours, const std::string& theirs);

/// A merged tree with both sides kept in the paths where they collided.
struct KeptTree {
    std::string tree;
    /// Each path kept so, and how.
    std::vector<std::pair<std::string, KeptBy>> kept;
};

/// The tree `merged`, which "git merge-tree --write-tree" wrote for
/// `ours_rev` (this machine's commit) onto `theirs_rev` (origin's) over
/// `base_rev` with `conflicts` (paths as git lists them, unquoted), with
/// each conflicted file replaced by keep_both_sides_of's text; nothing when
/// any conflicted path is not such a case (a link or no regular file on
/// some side, a side without it, lines changed on both sides), so the
/// conflict stands whole. Writes blobs and a tree into the object
/// database, and a scratch index in the git directory: never the worktree
/// or the person's index.
[[nodiscard]] std::expected<std::optional<KeptTree>, GitRunError> keep_both_in_tree(
    Session& s, const std::string& base_rev, const std::string& ours_rev, const std::string& theirs_rev,
    const std::string& merged, const std::vector<std::string>& conflicts);

}  // namespace kiv::detail
