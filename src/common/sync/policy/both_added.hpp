// Two machines that each only added lines at the same place of a file (both
// appended to a daily note, both added to the end of a list) lose nothing
// when both are kept, so that collision is no conflict: origin's lines come
// first, then this machine's. Pure; thread-safe. Internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

/// The merged text of `base` changed by `ours` (this machine) and `theirs`
/// (origin) when both sides only inserted lines, and at least one place
/// (after the same line of `base`) holds different lines from each side.
/// Where both inserted, origin's lines come first, then this machine's; the
/// lines both begin with are kept once (identical insertions: one copy, as
/// git's merge keeps them). Lines keep their own endings: a line one side
/// left without one (the last) and the other ended is kept with that
/// ending, and a last line without one that is followed by more gets the
/// file's ending (CR LF when the file's first ending is CR LF; the LF alone
/// after a CR).
/// Nothing when a side removed or changed a line (also its last line's
/// ending, or both sides gave it different ones), when no place holds different lines from both sides (git's
/// ordinary merge then does it), or when a text holds a NUL byte in its
/// first 8000 bytes (git calls that binary).
/// Linear in the sizes of the three texts.
[[nodiscard]] std::optional<std::string> merge_both_added(std::string_view base, std::string_view ours,
                                                          std::string_view theirs);

/// How git merges a path, from its `merge` attribute (the `binary` macro
/// sets -merge).
enum class MergeAttribute {
    /// git's three-way text merge (no attribute, merge set, merge=text).
    Text,
    /// merge=union: git keeps the lines of both sides wherever they collide.
    Union,
    /// -merge, merge=binary, or binary (-merge): never merged as text.
    Binary,
    /// merge=NAME: a driver of the person's own, which kiv does not run.
    Driver,
};

/// The attribute from what "git check-attr -z merge -- PATH" printed
/// (path, attribute and value, each ended by NUL), as git's merge reads it;
/// Text when it says nothing of it.
[[nodiscard]] MergeAttribute parse_merge_attribute(std::string_view check_attr_z);

/// What a person is told, once, when merge_both_added kept both sides of
/// `path` (as git lists it).
[[nodiscard]] std::string both_added_words(std::string_view path);

/// What a person is told, once, when the merge=union attribute of `path`
/// kept both sides where they collided.
[[nodiscard]] std::string union_kept_words(std::string_view path);

}  // namespace kiv::detail
