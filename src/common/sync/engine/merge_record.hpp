// What kiv merged into the person's files, kept in its own file in the git
// directory ("kiv-merged") from the pull that merged until the file changes
// to anything else or a commit takes it otherwise than merged: for each file, git's ids of the
// person's version before the merge, of what kiv wrote and of origin's
// version, so a later look can tell a save that took origin's lines out
// again (an editor writing back its old buffer) from any other save, and a
// later pull can tell conflict markers of kiv's own from the person's work.
// Free functions over one record; the caller holds the worktree's pull lock
// to write it. Internal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/settle.hpp>

namespace kiv::detail {

inline constexpr std::string_view merge_record_name = "kiv-merged";
/// The most rows the record keeps, the newest.
inline constexpr std::ptrdiff_t merge_record_rows = 64;

struct MergedFile {
    enum class Kind : char {
        /// Merged without a conflict: a save of the person's version again
        /// undoes it.
        Merged = 'M',
        /// Merged, and the file holds the person's version from before
        /// the merge again.
        Undone = 'U',
        /// Written with conflict markers of kiv's own; the person's version
        /// stays in `entry`.
        Conflicted = 'C',
    };
    Kind kind = Kind::Merged;
    std::string path;
    /// git's blob ids, each as git stores the file (its clean filters run).
    std::string yours;
    std::string merged;
    std::string origin;
    /// The commit HEAD named when the record was last found true: while it
    /// names another whose file is not `origin`, a commit took the file.
    std::string head;
    /// The file as last found holding `merged` (or, once undone, `yours`):
    /// while it stands so, it is not read again.
    FileStamp stamp;
    /// Undone: the stash entry (commit id) that keeps what kiv merged, once
    /// the undo was said; empty before. Conflicted: the entry that holds
    /// the person's version.
    std::string entry;
    bool operator==(const MergedFile&) const = default;
};

/// The record's rows; rows that cannot be read are left out.
[[nodiscard]] std::vector<MergedFile> parse_merge_record(std::string_view text);
[[nodiscard]] std::string merge_record_text(const std::vector<MergedFile>& rows);

/// The rows of the record at `file`, none when there is none.
[[nodiscard]] std::vector<MergedFile> read_merge_record(const std::filesystem::path& file);
/// The record at `file` replaced by `rows`; removed when there are none.
bool write_merge_record(const std::filesystem::path& file, const std::vector<MergedFile>& rows);

/// `rows` with `fresh` in place of any row for the same path.
[[nodiscard]] std::vector<MergedFile> with_rows(std::vector<MergedFile> rows, const std::vector<MergedFile>& fresh);

}  // namespace kiv::detail
