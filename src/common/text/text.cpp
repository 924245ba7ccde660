/*
 * Checks and repairs UTF-8, trims Unicode white space, quotes text for messages and splits it into
 * fields. Validation and repair share one scanner that measures each sequence or finds where a bad
 * part ends. Trimming uses lighter decoders that take the lead byte at its word, so its input has
 * to be valid UTF-8 already. Trimming and the basic splitting return views into the caller's text,
 * which must outlive them, while repair, quoting and the non-empty split return strings of their
 * own.
 */
#include <kiv/text/text.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace kiv {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed;
// `bad_end` receives the end of the maximal ill-formed subpart. The ranges of
// the second byte are those of the Unicode Standard's table of well-formed
// UTF-8 byte sequences.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad_end) noexcept {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up can start no sequence, so it is
        // a bad part of one byte.
        bad_end = i + 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < len; ++k, ++j) {
        if (j >= s.size()) {
            // The text ended inside a sequence whose bytes were fine so far, so they form one bad
            // part: a final E2 82 yields one U+FFFD, not two.
            bad_end = j;
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[j]);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            // The offending byte is left out of the bad part because it may start a sequence
            // itself: in E2 41 the "A" survives after one U+FFFD.
            bad_end = j;
            return 0;
        }
    }
    return len;
}

// Start of the code point of valid UTF-8 that ends just before `end`.
std::size_t code_point_start(std::string_view s, std::size_t end) noexcept {
    // The end must be above 0. Stepping back over bytes of the form 10xxxxxx stops at the lead
    // byte or at the start of the text.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    // The length comes from the lead byte alone and is not checked against the text. E3 80 80 gets
    // length 3 and mask 0x0F, giving 3 << 12, which is U+3000.
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// This is Unicode's White_Space set; the zero-width space U+200B and the byte order mark U+FEFF
// are not in it, so trimming keeps them.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    std::size_t bad_end = 0;
    while (i < bytes.size()) {
        const std::size_t len = sequence_length(bytes, i, bad_end);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Enough for valid input; a one-byte bad part grows to the three bytes of U+FFFD, so the
    // string may still reallocate.
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t bad_end = 0;
    while (i < bytes.size()) {
        const std::size_t len = sequence_length(bytes, i, bad_end);
        if (len == 0) {
            out += replacement;
            // The bad end lies at least one byte past i, which guarantees progress.
            i = bad_end;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string lossy_utf8(std::string&& bytes) {
    // Valid text keeps its buffer and is not copied; only ill-formed text pays for the rebuild.
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return lossy_utf8(std::string_view(bytes));
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    // Stopping at begin covers text that is all white space: the first loop has consumed it, this
    // one does not run, and the result is empty.
    while (end > begin) {
        const std::size_t start = code_point_start(text, end);
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void trim_unicode_whitespace_in_place(std::string& text) {
    const std::string_view kept = trim_unicode_whitespace(text);
    // Offset and size are taken before the erase, which shifts the bytes the view points at. For "
    // ab " they are 2 and 2: the erase leaves "ab " and the resize drops the last space.
    const auto offset = static_cast<std::size_t>(kept.data() - text.data());
    const std::size_t size = kept.size();
    text.erase(0, offset);
    text.resize(size);
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    const auto escape = [&](char32_t c) {
        std::array<char, 12> buf{};
        std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(c));
        out += buf.data();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    escape(c);
                } else if (c == 0xC2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // U+0080 to U+009F, the C1 controls: U+009B alone starts a
                    // terminal control sequence.
                    escape(static_cast<unsigned char>(text[++i]));
                } else {
                    // Bytes of other multi-byte characters pass through one at a time, and
                    // ill-formed ones are copied as they are.
                    out += text[i];
                }
        }
    }
    out += '"';
    return out;
}

// Empty fields inside the text are kept but one after a final separator is not: "a,,b," gives "a",
// "" and "b". Empty text gives no fields.
std::vector<std::string_view> split_fields(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

std::string_view take_field(std::string_view& text, char separator) noexcept {
    // Without a separator find returns npos, which is clamped to the size, so the whole text
    // becomes the field and nothing is left. The clamp also keeps end + 1 from wrapping to 0.
    const std::size_t end = std::min(text.find(separator), text.size());
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return field;
}

std::vector<std::string> split_nonempty(std::string_view text, char separator) {
    std::vector<std::string> parts;
    // Each part is copied, so the result does not depend on the text's lifetime; "a,,b" gives "a"
    // and "b".
    for (const std::string_view part : split_fields(text, separator))
        if (!part.empty()) parts.emplace_back(part);
    return parts;
}

}  // namespace kiv
