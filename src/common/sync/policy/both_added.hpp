// Two machines that each added lines at the same place of a file (both
// appended to a daily note, both added to the end of a list) lose nothing
// when both are kept, so that collision is no conflict: origin's lines come
// first, then this machine's. Pure; thread-safe. Internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

/// The merged text of `base` changed by `ours` (this machine) and `theirs`
/// (origin) when the only place where their changes collide is lines that
/// each side added at the same place (after the same line of `base`), with
/// different lines. There origin's lines come first, then this machine's,
/// the lines both begin with once. Changes git's merge takes in (one
/// side's change with a line of `base` left between it and the other's, or
/// the same change on both sides) are taken in as git takes them.
/// Lines keep their own endings: a line one side left without one (the
/// last) and the other ended is kept with that ending, and a last line
/// without one that is followed by more gets the file's ending (CR LF when
/// the file's first ending is CR LF; the LF alone after a CR).
/// Nothing when lines changed or removed on both sides collide, or lines
/// added on one side collide with lines changed or removed on the other
/// (also a last line's ending), when no place holds lines added on both
/// sides (git's merge then does it alone), when a text holds a NUL byte in
/// its first 8000 bytes (git calls that binary), or when a side that
/// changed or removed lines added and removed over a thousand lines between
/// its first change and its last (the rule answers in bounded time).
/// Linear in the sizes of the texts where each side only added lines;
/// otherwise O((N + M) D) for D lines added and removed, D at most a
/// thousand.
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
