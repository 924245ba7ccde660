// Text helpers shared by the runner, the settings store, the engine and the
// tests: lossy UTF-8 decoding (one U+FFFD per maximal ill-formed subpart),
// trimming of the Unicode White_Space set, splitting git's lists, and a debug
// rendering of strings for diagnostics.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
/// The same, reusing the buffer when it is already valid (the common case).
[[nodiscard]] std::string lossy_utf8(std::string&& bytes);

/// `text` (valid UTF-8) without leading and trailing Unicode White_Space characters.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
/// Trims in place, without a second buffer.
void trim_unicode_whitespace_in_place(std::string& text);

/// The parts of `text` between `separator`s, as git writes lists (lines,
/// NUL-terminated paths, space-separated fields): empty ones kept, none
/// after a final separator. Views into `text`.
[[nodiscard]] std::vector<std::string_view> split_fields(std::string_view text, char separator);

/// The first of those parts, taken off the front of `text` with its
/// separator: for lists whose entries span a varying number of fields (a
/// rename's old path, a diff's path after its modes). A view into `text`.
[[nodiscard]] std::string_view take_field(std::string_view& text, char separator) noexcept;

/// The parts of `text` between `separator`s that are not empty, copied.
[[nodiscard]] std::vector<std::string> split_nonempty(std::string_view text, char separator);

/// `text` in double quotes with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quote_text(std::string_view text);

}  // namespace kiv
