// A file git cannot merge line by line (not text, or kept from merging by
// its attributes) that this machine and another both changed: this
// machine's version stays at its path, the other's lands beside it as one
// copy named for that machine and its commit's time (side_copy_name.hpp).
// Only the machine that takes its own commits back makes the copy, and it
// commits it with the rest; the other receives both as they are. Files are
// written at their own paths, never through a link. Runs through the
// pull's Session, on its thread. Internal.
#pragma once

#include <string>
#include <string_view>

#include <kiv/sync/pull_types.hpp>

#include "sync/engine/session.hpp"
#include "sync/repo/worktree_file.hpp"

namespace kiv::detail {

/// Whether git's attributes keep `path` from a merge of lines ("-merge",
/// "binary", or "merge=binary"), as git's own merge would.
[[nodiscard]] bool merges_whole(Session& s, const std::string& path);

/// `yours` back at `sides.path` in place of `theirs`, which git checked out
/// there (`untouched`: the file as a look saw it still holding that, with no
/// save of the person's since; nothing when it holds anything else; the
/// file is written only while it stands as that look saw it), and `theirs`
/// beside it: named for `sides.other_machine` and the
/// time of the newest commit of `to` ^`from` that changed the file. A name
/// that stands already with the same content is that copy (none is made
/// twice); one with other content, a file or not, passes to the next name.
/// The copy is recorded in `report.side_copies`. False, with the file as
/// it was, when nothing could be written; true with nothing written when
/// both versions are the same.
[[nodiscard]] bool keep_beside(Session& s, const MachineConflict& sides, const std::string& from,
                               const std::string& to, std::string_view yours, std::string_view theirs,
                               const WorktreeFileSeen* untouched, PullReport& report);

}  // namespace kiv::detail
