/*
 * Renders raw bytes as text a person can read on one line, with control characters, direction
 * marks and ill-formed UTF-8 written as visible escapes. The text is walked piece by piece, a
 * piece being one character or one escape; the full form joins them all, the line form stops at a
 * width limit, and the name and path forms put quotes around the result. JSON has its own walk,
 * whose escapes a parser turns back into the same characters. Time limits are worded here too.
 */
#include <kiv/text/shown.hpp>

#include <array>
#include <cstdio>

#include <kiv/text/text.hpp>

#include "text/path_text.hpp"

namespace kiv {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and
// its code point, or 0 for an ill-formed start (the Unicode standard's
// table 3-7: no overlong forms, no surrogates, nothing past U+10FFFF).
std::size_t decode(std::string_view text, char32_t& c) {
    // The text must not be empty, as its first byte is read unchecked. The cast keeps bytes from
    // 0x80 up positive where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t n = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would make a
        // surrogate.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    // The shift leaves the lead byte's payload bits: for C2 9B, n is 2, the mask is 0x1F, and 0x02
    // << 6 | 0x1B gives U+009B.
    char32_t code = b0 & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const unsigned b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    c = code;
    return n;
}

void append_escape(std::string& out, const char* format, unsigned code) {
    std::array<char, 12> buf{};
    std::snprintf(buf.data(), buf.size(), format, code);
    out += buf.data();
}

// shown_text, each piece (a character or its escape) handed to `put`,
// which returns false to stop.
template <class Put>
void show_pieces(std::string_view text, Put put) {
    std::string piece;
    while (!text.empty()) {
        piece.clear();
        char32_t c = 0;
        const std::size_t n = decode(text, c);
        if (n == 0) {
            // One byte is consumed per escape, so a cut-off E2 82 comes out as \xe2\x82.
            append_escape(piece, "\\x%02x", static_cast<unsigned char>(text[0]));
        } else if (is_disguising(c)) {
            // U+009B alone starts a terminal control sequence, as ESC [ does.
            append_escape(piece, c < 0xA0 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
        } else {
            piece.assign(text.substr(0, n));
        }
        text.remove_prefix(n == 0 ? 1 : n);
        if (!put(piece)) return;
    }
}

}  // namespace

// Tab and newline count too, so shown text stays on one line. The highest value is U+2069, which
// lets four hex digits hold each escape; a range past U+FFFF would need a surrogate pair in
// json_shown.
bool is_disguising(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    show_pieces(text, [&](const std::string& piece) {
        out += piece;
        return true;
    });
    return out;
}

std::string shown_line(std::string_view text, std::size_t most) {
    std::string out;
    std::size_t shown = 0;
    // Where the text ends if it is cut: the ellipsis takes one place.
    std::size_t keep = 0;
    bool cut = false;
    show_pieces(text, [&](const std::string& piece) {
        // An escape counts as the characters it is written with.
        const std::size_t width = piece.size() > 1 && piece[0] == '\\' ? piece.size() : 1;
        // The assignment's value is negated, so this records the cut and returns false to end the
        // walk.
        if (shown + width > most) return !(cut = true);
        out += piece;
        shown += width;
        // With most = 3, "abcd" sets keep after "a" and "b" but not after "c", which fills the
        // line; "d" then forces the cut and the result is "ab" plus the ellipsis.
        if (shown < most) keep = out.size();
        return true;
    });
    if (!cut) return out;
    out.resize(keep);
    return out + "\u2026";
}

std::string json_shown(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    while (!json.empty()) {
        char32_t c = 0;
        const std::size_t n = decode(json, c);
        // Controls below 0x20 are left alone because JSON allows tabs and newlines between its
        // tokens, where an escape would break the syntax. Ill-formed bytes are also copied
        // unchanged.
        if (n > 0 && c >= 0x7F && is_disguising(c))
            append_escape(out, "\\u%04x", static_cast<unsigned>(c));
        else
            out += json.substr(0, n == 0 ? 1 : n);
        json.remove_prefix(n == 0 ? 1 : n);
    }
    return out;
}

std::string shown_name(std::string_view text) { return "'" + shown_text(text) + "'"; }

// Five names a to e give 'a', 'b', 'c' and 2 more; an empty list gives empty text.
std::string shown_names(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) text += (i == 0 ? "" : ", ") + shown_name(names[i]);
    if (names.size() > 3) text += " and " + std::to_string(names.size() - 3) + " more";
    return text;
}

std::string shown_path(const std::filesystem::path& path) {
    // Ill-formed bytes become U+FFFD before the escaping, so a path shows that character where
    // shown_text alone would write \x escapes.
    return shown_name(lossy_utf8(detail::path_text(path)));
}

std::string limit_text(std::chrono::nanoseconds limit) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(limit).count();
    if (ms < 1000) return std::to_string(ms) + " ms";
    // Rounds up to whole seconds before choosing the unit: 1500 ms gives "2 s", 59500 ms gives "1
    // min", and 90 s stays "90 s" because 60 does not divide it.
    const auto s = (ms + 999) / 1000;
    if (s % 3600 == 0) return std::to_string(s / 3600) + " h";
    if (s % 60 == 0) return std::to_string(s / 60) + " min";
    return std::to_string(s) + " s";
}

}  // namespace kiv
