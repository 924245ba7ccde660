// The name of the copy that holds another machine's version of a file git
// cannot merge (not text, or kept from merging by its attributes), beside
// this machine's: "photo (laptop's, 2027-01-02 20.19).jpg". The name is a
// function of the path, the other machine and the other commit's time
// alone, so whichever machine computes it gets the same. Pure; thread-safe.
// Internal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kiv::detail {

/// The longest machine name a copy's name holds, in bytes.
inline constexpr std::size_t side_copy_machine_most = 40;

/// `machine` made fit for a file name on every system the worktree may be
/// checked out on: no folder separators, controls or characters Windows
/// refuses ('<', '>', ':', '"', '|', '?', '*'), each of them a '-', no
/// space or dot at either end, cut at a character boundary to
/// side_copy_machine_most bytes; "other machine" when nothing is left.
[[nodiscard]] std::string side_copy_machine(std::string_view machine);

/// `when` as "YYYY-MM-DD HH.MM" in UTC: the same on every machine, whatever
/// its time zone, and with no ':' (which Windows refuses in a name).
[[nodiscard]] std::string side_copy_time(std::chrono::sys_seconds when);

/// The path of the copy of `path` (as git names it, '/' between folders)
/// that holds `machine`'s version of `when`, in the same folder: the name's
/// stem, " (", the machine's name made fit, "'s, ", the time, ")", then the
/// extension. The `n`th name tried (from 1) for one copy: from the second
/// on, " n" follows the parenthesis, for a name that stands already with
/// other content. A stem too long for a name of 255 bytes is cut.
[[nodiscard]] std::string side_copy_path(std::string_view path, std::string_view machine,
                                         std::chrono::sys_seconds when, unsigned n = 1);

}  // namespace kiv::detail
