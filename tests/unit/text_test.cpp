#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <kiv/text/shown.hpp>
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

struct ShownCase {
    const char* name;
    std::string_view in;
    std::string_view out;
};

// Everything that would steer a terminal, reorder the text around it or
// break a line is written as an escape; everything else passes as it is.
constexpr ShownCase shown_cases[] = {
    {"plain", "notes/todo.txt", "notes/todo.txt"},
    {"accented", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"emoji", "\xF0\x9F\x98\x80 done", "\xF0\x9F\x98\x80 done"},
    {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"arabic letters stay", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
    {"no-break space stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
    {"backslash stays", "a\\x0ab", "a\\x0ab"},
    {"newline", "a\nb", "a\\x0ab"},
    {"carriage return", "a\rb", "a\\x0db"},
    {"tab", "a\tb", "a\\x09b"},
    {"escape sequence", "\x1b[2J", "\\x1b[2J"},
    {"NUL", std::string_view("a\0b", 3), "a\\x00b"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"C1 first", "\xC2\x80", "\\x80"},
    {"C1 CSI", "\xC2\x9B" "31m", "\\x9b31m"},
    {"C1 last", "\xC2\x9F", "\\x9f"},
    {"LRE", "\xE2\x80\xAA", "\\u202a"},
    {"RLO", "txt\xE2\x80\xAEgpj.exe", "txt\\u202egpj.exe"},
    {"PDF", "\xE2\x80\xAC", "\\u202c"},
    {"LRI", "\xE2\x81\xA6", "\\u2066"},
    {"PDI", "\xE2\x81\xA9", "\\u2069"},
    {"LRM", "\xE2\x80\x8E", "\\u200e"},
    {"RLM", "\xE2\x80\x8F", "\\u200f"},
    {"arabic letter mark", "\xD8\x9C", "\\u061c"},
    {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
    {"paragraph separator", "a\xE2\x80\xA9" "b", "a\\u2029b"},
    {"neighbours stay", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
     "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    {"lone continuation", "a\x80" "b", "a\\x80b"},
    {"latin-1 byte", "caf\xE9", "caf\\xe9"},
    {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
    {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    {"truncated at end", "ok\xE2\x82", "ok\\xe2\\x82"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
};

TEST(ShownText, EscapesWhatDisguisesTextAndPassesTheRest) {
    for (const ShownCase& c : shown_cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = kiv::shown_text(c.in);
        EXPECT_EQ(shown, c.out);
        EXPECT_TRUE(kiv::is_valid_utf8(shown));
        // Shown again, it stays: text already shown can pass a second time.
        EXPECT_EQ(kiv::shown_text(shown), shown);
        EXPECT_EQ(kiv::shown_name(c.in), "'" + std::string(c.out) + "'");
    }
}

TEST(ShownLine, CutsLongTextToOneLineWithoutSplittingAnEscapeOrACharacter) {
    EXPECT_EQ(kiv::shown_line("short"), "short");
    EXPECT_EQ(kiv::shown_line(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(kiv::shown_line(std::string(201, 'a')), std::string(199, 'a') + "\u2026");
    const std::string huge = std::string(1 << 20, 'x') + "\n";
    EXPECT_EQ(kiv::shown_line(huge), std::string(199, 'x') + "\u2026");
    // Counted in characters, not bytes; an escape counts as it is written
    // and goes whole or not at all.
    EXPECT_EQ(kiv::shown_line("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\u2026");
    EXPECT_EQ(kiv::shown_line("ab\ncd", 7), "ab\\x0a\u2026");
    EXPECT_EQ(kiv::shown_line("ab\ncdef", 6), "ab\u2026");
    EXPECT_EQ(kiv::shown_line("a\xE2\x80\xAE" "bcdefgh", 8), "a\\u202e\u2026");
}

// The JSON a script reads: the characters a terminal showing the line would
// obey or reorder are escapes, and each string reads back as it was.
TEST(JsonShown, EscapesWhatDisguisesTextAndReadsBackTheSameStrings) {
    for (const ShownCase& c : shown_cases) {
        SCOPED_TRACE(c.name);
        if (!kiv::is_valid_utf8(c.in)) continue;  // a JSON writer takes only UTF-8
        const nlohmann::json value = {{"name", std::string(c.in)}, {std::string(c.in), 1}};
        const std::string shown = kiv::json_shown(value.dump());
        EXPECT_EQ(kiv::shown_text(shown), shown) << shown;  // nothing left to escape
        const auto back = nlohmann::json::parse(shown);
        EXPECT_EQ(back, value);
    }
    EXPECT_EQ(kiv::json_shown(nlohmann::json("a\xE2\x80\xAE" "b\xC2\x9B\x7f").dump()),
              "\"a\\u202eb\\u009b\\u007f\"");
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

TEST(Text, TakeFieldTakesWhatSplitFieldsWouldGiveOneAtATime) {
    using Views = std::vector<std::string_view>;
    for (const std::string_view text : {std::string_view(""), std::string_view("a"), std::string_view("a\0", 2),
                                        std::string_view("\0\0b\0c", 5), std::string_view("p q\0\0r\0", 7)}) {
        SCOPED_TRACE(kiv::quote_text(text));
        Views taken;
        for (std::string_view rest = text; !rest.empty();) taken.push_back(kiv::take_field(rest, '\0'));
        EXPECT_EQ(taken, kiv::split_fields(text, '\0'));
    }
}

}  // namespace
