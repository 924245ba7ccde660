// Reads what "git status --porcelain=v2 -z" writes: one entry per changed,
// renamed or copied, unmerged and untracked path, with a rename's original
// path. Headers ("# ...") and ignored paths are skipped. The text comes from
// git run in a worktree others write, so no input makes it fail: an entry it
// cannot read is left out. Pure; thread-safe. Internal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// One path of the listing, as git wrote it.
struct PorcelainEntry {
    /// git's letter for the line: '1' changed, '2' renamed or copied,
    /// 'u' unmerged, '?' untracked.
    char kind = '?';
    /// The index's and the worktree's states ("M.", ".D", "R.", "UU", ...);
    /// empty for an untracked path.
    std::string xy = {};
    /// The modes git names: HEAD's, the index's and the worktree's, or for an
    /// unmerged path those of stages 1 to 3 and the worktree's.
    std::vector<std::string> modes = {};
    std::string path = {};
    /// A rename's or copy's path before it; empty for other kinds.
    std::string original_path = {};
    /// The object names git gives: HEAD's and the index's, or for an
    /// unmerged path those of stages 1 to 3.
    std::vector<std::string> objects = {};
};

/// The entries of `text`, in git's order. Bytes of a path are kept as they
/// came (-z writes them unquoted).
[[nodiscard]] std::vector<PorcelainEntry> parse_porcelain_v2(std::string_view text);

}  // namespace kiv
