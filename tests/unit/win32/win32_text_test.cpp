// The Windows text conversions the runner, the store and the engine share.
#include <gtest/gtest.h>

#include <string>

#include <kiv/text/text.hpp>
#include "win32/win32.hpp"

namespace {

// The wide text goes in; lossy is the UTF-8 expected back, with the bytes EF BF BD for each
// surrogate that has no partner.
struct Case {
    const char* name;
    std::wstring wide;
    std::string lossy;
};

TEST(Win32Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    // D83D DE00 is a proper pair and gives the one character U+1F600 in four bytes; the same units
    // reversed are two lone surrogates and give two replacements. Literals are split before "b"
    // because a hex escape would take it as another digit.
    const Case cases[] = {
        {"ascii", L"C:\\work", "C:\\work"},
        {"outside ASCII", L"d\u00e9j\u00e0 \u65e5", "d\xC3\xA9j\xC3\xA0 \xE6\x97\xA5"},
        {"pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high", L"a\xD800" L"b", "a\xEF\xBF\xBD" "b"},
        {"lone low", L"a\xDC00", "a\xEF\xBF\xBD"},
        {"reversed pair", L"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high at the end", L"x\xD800", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::detail::to_utf8_lossy(c.wide), c.lossy);
        // The marking form is valid UTF-8 exactly when the text was valid UTF-16.
        const std::string marked = kiv::detail::to_utf8_marking_surrogates(c.wide);
        // Checks both directions: "pair" must come out valid and equal to lossy, "lone high" must
        // come out invalid and different.
        EXPECT_EQ(kiv::is_valid_utf8(marked), marked == c.lossy);
    }
}

TEST(Win32Text, Utf8ToWideReplacesIllFormedBytes) {
    EXPECT_EQ(kiv::detail::to_wide("d\xC3\xA9j\xC3\xA0"), L"d\u00e9j\u00e0");
    // The byte FF cannot occur in UTF-8. It turns into one U+FFFD and the "b" after it survives.
    EXPECT_EQ(kiv::detail::to_wide("a\xFF" "b"), L"a\uFFFD" L"b");
    EXPECT_EQ(kiv::detail::to_wide(""), L"");
}

TEST(Win32Text, ErrorsCallersCompareAgainstMapToTheirErrc) {
    // Codes 2 and 3 share one errc, so a caller's single comparison covers a missing file and a
    // missing folder.
    EXPECT_EQ(kiv::detail::win32_error(2), std::errc::no_such_file_or_directory);  // ERROR_FILE_NOT_FOUND
    EXPECT_EQ(kiv::detail::win32_error(3), std::errc::no_such_file_or_directory);  // ERROR_PATH_NOT_FOUND
    EXPECT_EQ(kiv::detail::win32_error(5), std::errc::permission_denied);          // ERROR_ACCESS_DENIED
    EXPECT_EQ(kiv::detail::win32_error(80), std::errc::file_exists);               // ERROR_FILE_EXISTS
}

}  // namespace
