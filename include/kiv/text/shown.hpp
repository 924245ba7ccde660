// Names, paths, lines and time limits as a person or a script reads them:
// nothing in them that a terminal would obey, that would reorder what is
// around it, or that would break one line into two. Pure functions;
// thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// Whether a person should never be handed `c` as it is: the C0 controls,
/// DEL and C1 (a terminal obeys them; a newline splits a list a line an
/// item), the bidi controls U+202A to U+202E, U+2066 to U+2069, U+200E,
/// U+200F and U+061C (they reorder the text around them, so a name can read
/// as another), and the separators U+2028 and U+2029 (a line break to many
/// programs).
[[nodiscard]] bool is_disguising(char32_t c) noexcept;

/// `text` with each character is_disguising holds written as an escape:
/// \xNN for C0, DEL and C1, \uNNNN for the others; and each byte of
/// ill-formed UTF-8 as \xNN. What comes out is well-formed UTF-8 on one
/// line, and showing it again changes nothing (escapes are plain ASCII).
[[nodiscard]] std::string shown_text(std::string_view text);

/// shown_text cut to one readable line of at most `most` characters (the
/// escapes counted as written), ending with "…" where it was cut; an escape
/// is never cut in two.
[[nodiscard]] std::string shown_line(std::string_view text, std::size_t most = 200);

/// JSON text (well-formed UTF-8, as a JSON writer makes it) with each
/// character is_disguising holds that the writer left as it is (DEL, C1,
/// the bidi controls, U+2028 and U+2029) written as \uNNNN: still valid
/// JSON, and read back it gives the same strings. Such characters can only
/// stand inside a JSON string, where the escape means the same.
[[nodiscard]] std::string json_shown(std::string_view json);

/// A name in single quotes, as shown_text shows it.
[[nodiscard]] std::string shown_name(std::string_view text);

/// Names as shown_name shows each, comma-separated, the first three then
/// "and N more".
[[nodiscard]] std::string shown_names(const std::vector<std::string>& names);

/// A path for a person: its text (on Windows, UTF-8, an unpaired surrogate
/// written as U+FFFD) as shown_name shows a name.
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);

/// A commit for a person: the first seven digits of its id, as git shows
/// one.
[[nodiscard]] inline std::string short_commit(std::string_view id) { return std::string(id.substr(0, 7)); }

/// A time limit for a person: "30 s", "2 min", "1 h".
[[nodiscard]] std::string limit_text(std::chrono::nanoseconds limit);

}  // namespace kiv
