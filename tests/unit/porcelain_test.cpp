// What "git status --porcelain=v2 -z" is read as: every kind of line, paths
// with spaces and newlines, a rename's original path, and lines to skip.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sync/policy/porcelain.hpp"

namespace {

using kiv::PorcelainEntry;

using namespace std::string_literals;

// Compares member by member. A member added to PorcelainEntry must be added here too, or a wrong
// value in it would pass unnoticed.
bool same(const PorcelainEntry& a, const PorcelainEntry& b) {
    return a.kind == b.kind && a.xy == b.xy && a.modes == b.modes && a.path == b.path &&
           a.original_path == b.original_path && a.objects == b.objects;
}

TEST(ParsePorcelainV2, ReadsEachKindOfLineAndSkipsTheRest) {
    // Ids of SHA-1 length, each of a different letter, so that objects read in the wrong order
    // show up as a mismatch.
    const std::string h(40, 'a'), x(40, 'b'), t(40, 'c');
    struct Case {
        const char* name;
        std::string text;
        std::vector<PorcelainEntry> entries;
    };
    // A path is whatever follows a fixed number of fields, up to the NUL, so "a b\nc " keeps its
    // spaces and newline. A rename takes a second NUL-ended piece as its original path; were that
    // piece left over, "? not-a-line" would turn up as an untracked file. The s suffix matters in
    // rows such as "? new file"s + '\0': on a plain literal, adding '\0' is pointer arithmetic and
    // appends nothing.
    const Case cases[] = {
        {"nothing", "", {}},
        {"a changed file", "1 .M N... 100644 100644 100644 " + h + " " + x + " a.txt"s + '\0',
         {{'1', ".M", {"100644", "100644", "100644"}, "a.txt", "", {h, x}}}},
        {"a path with spaces and a newline", "1 M. N... 100644 100644 100644 " + h + " " + h + " a b\nc "s + '\0',
         {{'1', "M.", {"100644", "100644", "100644"}, "a b\nc ", "", {h, h}}}},
        {"a file deleted in the index", "1 D. N... 100644 000000 000000 " + h + " " + h + " gone"s + '\0',
         {{'1', "D.", {"100644", "000000", "000000"}, "gone", "", {h, h}}}},
        {"a rename and its original path",
         "2 R. N... 100644 100644 100644 " + h + " " + x + " R100 new name"s + '\0' + "old name" + '\0',
         {{'2', "R.", {"100644", "100644", "100644"}, "new name", "old name", {h, x}}}},
        {"a rename's original path is never read as a line",
         "2 R. N... 100644 100644 100644 " + h + " " + h + " R100 new"s + '\0' + "? not-a-line" + '\0',
         {{'2', "R.", {"100644", "100644", "100644"}, "new", "? not-a-line", {h, h}}}},
        {"an unmerged file",
         "u UU N... 100644 100644 100644 100644 " + h + " " + x + " " + t + " both"s + '\0',
         {{'u', "UU", {"100644", "100644", "100644", "100644"}, "both", "", {h, x, t}}}},
        {"an untracked file", "? new file"s + '\0', {{'?', "", {}, "new file"}}},
        {"the last entry without its NUL", "? last"s, {{'?', "", {}, "last"}}},
        {"headers and ignored paths are skipped",
         "# branch.oid "s + h + '\0' + "# branch.head main" + '\0' + "! build/" + '\0' + "? kept" + '\0',
         {{'?', "", {}, "kept"}}},
        {"a line cut short names no path", "1 .M N... 100644"s + '\0' + "? next" + '\0', {{'?', "", {}, "next"}}},
        {"a kind letter not followed by a space", "1.M"s + '\0' + "?x" + '\0' + "" + '\0' + "? y" + '\0',
         {{'?', "", {}, "y"}}},
        {"an empty path", "? "s + '\0', {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = kiv::parse_porcelain_v2(c.text);
        // The loop below indexes the expected entries by the parsed count, so a difference in size
        // has to stop the test before it reads past the end.
        ASSERT_EQ(got.size(), c.entries.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(same(got[i], c.entries[i])) << got[i].kind << " " << got[i].xy << " [" << got[i].path
                                                    << "] [" << got[i].original_path << "]";
        }
    }
}

}  // namespace
