/*
 * Runs the text helpers over tables and literals: lossy UTF-8 decoding with its validity check,
 * trimming, quoting and splitting. Non-ASCII text is mostly spelled as byte escapes, so the exact
 * bytes show in each row. The tests share no state but the decoding table, and the table loops use
 * EXPECT, so one bad row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <kiv/text/text.hpp>

namespace {

// A row with equal bytes and text also claims that the input is valid, because the loop derives
// the expected validity from that comparison.
struct DecodeCase {
    const char* name;
    std::string_view bytes;
    std::string_view text;
};

// One U+FFFD per maximal ill-formed subpart, as the Unicode Standard shows.
constexpr DecodeCase decode_cases[] = {
    {"ascii", "plain", "plain"},
    {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
    {"invalid lead bytes", "\xC0\xC1\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"truncated three-byte", "\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
    {"truncated four-byte at end", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong E0", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
};

// E2 82 before "a" is a good start cut short, so both bytes become one U+FFFD. In ED A0 80 the A0
// cannot follow ED, so each of the three bytes gets its own.
TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
    for (const auto& c : decode_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::lossy_utf8(c.bytes), c.text);
        EXPECT_EQ(kiv::lossy_utf8(std::string(c.bytes)), c.text);
        EXPECT_EQ(kiv::is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(TrimUnicodeWhitespace, RemovesEveryWhiteSpaceCharacterAtTheEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  word\r\n", "word"},
        {"a\r\nb\n", "a\r\nb"},
        {"\xE3\x80\x80wide\xC2\xA0", "wide"},          // U+3000, U+00A0
        {"\xC2\x85x\xE2\x80\xA8", "x"},                 // U+0085, U+2028
        {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // not White_Space
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(kiv::trim_unicode_whitespace(in), out);
        // The in-place form needs a string it may change; `in` only views a literal.
        std::string s(in);
        kiv::trim_unicode_whitespace_in_place(s);
        EXPECT_EQ(s, out);
    }
}

TEST(QuoteText, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(kiv::quote_text("a\"b\\c\nd\te\x01\xC3\xA9"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\xC3\xA9\"");
    // C1 controls (U+009B starts a terminal control sequence) are escaped;
    // their neighbours U+00A0 and U+007E are not.
    EXPECT_EQ(kiv::quote_text("\xC2\x80\xC2\x9B[2J\xC2\x9F\xC2\xA0~\x7F"),
              "\"\\u{80}\\u{9b}[2J\\u{9f}\xC2\xA0~\\u{7f}\"");
}

// git's lists: lines, NUL-terminated paths, fields; empty parts kept where
// a position matters, dropped where only the names do.
TEST(Split, KeepsOrDropsEmptyPartsAndNoneAfterTheLastSeparator) {
    using Views = std::vector<std::string_view>;
    using Strings = std::vector<std::string>;
    EXPECT_EQ(kiv::split_fields("", '\n'), Views{});
    // The last newline ends "b" and opens no fourth part.
    EXPECT_EQ(kiv::split_fields("a\n\nb\n", '\n'), (Views{"a", "", "b"}));
    EXPECT_EQ(kiv::split_fields("a b", ' '), (Views{"a", "b"}));
    // The length is given because a view built from the bare literal would stop at the first NUL.
    EXPECT_EQ(kiv::split_fields(std::string_view("x\0y z\0", 6), '\0'), (Views{"x", "y z"}));
    EXPECT_EQ(kiv::split_nonempty("\na\n\nb", '\n'), (Strings{"a", "b"}));
    EXPECT_EQ(kiv::split_nonempty("\n\n", '\n'), Strings{});
}

}  // namespace
