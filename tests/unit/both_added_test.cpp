// Both machines only added lines at the same place: both kept, origin's
// first, and every other change left to git's merge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/policy/both_added.hpp"

namespace {

using kiv::detail::merge_both_added;

// Each row hands merge_both_added three whole texts and compares the whole answer, so place, order
// and every byte of the line endings are checked together. Lines that both sides added alike are
// expected once: over base a, same then mine against same then origin gives a, same, origin, mine.
TEST(BothAdded, KeepsBothSidesWhereEachAddedLinesAtTheSamePlace) {
    struct Case {
        const char* name;
        // Strings that know their length, since the row with a NUL byte gives an explicit count of
        // 8: made from the bare literal, ours would stop at the NUL and lose the rest of the line.
        std::string base, ours, theirs;
        // An empty optional means the function declines, which is not the same as an empty text:
        // where both sides emptied the file, ours and theirs are empty strings and the row still
        // expects no answer.
        std::optional<std::string> merged;
    };
    // Where an ending is missing, one is put only between lines, so that they do not run together.
    // Base a with "a\nmine" and "a\norigin" gives "a\norigin\nmine": origin's line gains a
    // newline, and the last line of the answer stays without one. Among CR LF lines the ending put
    // in is CR LF, and a line cut after its CR gains just the LF.
    const Case cases[] = {
        {"both append at the end", "a\nb\n", "a\nb\nmine\n", "a\nb\norigin\n", "a\nb\norigin\nmine\n"},
        {"both append several lines", "a\n", "a\nm1\nm2\n", "a\no1\no2\no3\n", "a\no1\no2\no3\nm1\nm2\n"},
        {"both insert after the same middle line", "a\nb\nc\n", "a\nmine\nb\nc\n", "a\norigin\nb\nc\n",
         "a\norigin\nmine\nb\nc\n"},
        {"both insert at the start", "a\n", "mine\na\n", "origin\na\n", "origin\nmine\na\n"},
        {"empty base", "", "mine\n", "origin\n", "origin\nmine\n"},
        {"base without a final newline", "a", "a\nmine\n", "a\norigin\n", "a\norigin\nmine\n"},
        {"base without a final newline, additions without one", "a", "a\nmine", "a\norigin", "a\norigin\nmine"},
        {"this machine's addition without a final newline", "a\n", "a\nmine", "a\norigin\n", "a\norigin\nmine"},
        {"origin's addition without a final newline", "a\n", "a\nmine\n", "a\norigin", "a\norigin\nmine\n"},
        {"CR LF lines", "a\r\n", "a\r\nmine\r\n", "a\r\norigin\r\n", "a\r\norigin\r\nmine\r\n"},
        {"CR LF base without a final ending", "a", "a\r\nmine", "a\r\norigin", "a\r\norigin\r\nmine"},
        {"a last line cut after its CR", "a\r", "a\r\nmine\r\n", "a\r\norigin\r\n", "a\r\norigin\r\nmine\r\n"},
        {"an addition cut after its CR", "a\r\n", "a\r\nmine\r\n", "a\r\norigin\r", "a\r\norigin\r\nmine\r\n"},
        {"the same addition, once without an ending", "a\n", "a\nsame\nmine\n", "a\nsame", "a\nsame\nmine\n"},
        {"the same line plus more on one side", "a\n", "a\nsame\nmine\n", "a\nsame\n", "a\nsame\nmine\n"},
        {"the same lines plus more on both sides", "a\n", "a\nsame\nmine\n", "a\nsame\norigin\n",
         "a\nsame\norigin\nmine\n"},
        {"also additions elsewhere on one side", "a\nb\n", "a\nb\nmine\n", "top\na\nb\norigin\n",
         "top\na\nb\norigin\nmine\n"},
        // Changes elsewhere that git's merge takes in are taken in too.
        {"a line changed elsewhere on one side", "a\nb\nc\n", "A\nb\nc\nmine\n", "a\nb\nc\norigin\n",
         "A\nb\nc\norigin\nmine\n"},
        {"an item checked off on one machine", "- [ ] milk\n- [ ] eggs\n", "- [x] milk\n- [ ] eggs\n- mine\n",
         "- [ ] milk\n- [ ] eggs\n- origin\n", "- [x] milk\n- [ ] eggs\n- origin\n- mine\n"},
        {"lines changed elsewhere on both sides", "a\nb\nc\nd\n", "A\nb\nc\nd\nmine\n", "a\nb\nC\nd\norigin\n",
         "A\nb\nC\nd\norigin\nmine\n"},
        {"the same change elsewhere on both sides", "a\nb\n", "A\nb\nmine\n", "A\nb\norigin\n",
         "A\nb\norigin\nmine\n"},
        {"a line removed elsewhere", "a\nb\nc\n", "b\nc\nmine\n", "a\nb\nc\norigin\n", "b\nc\norigin\nmine\n"},
        {"a last line without an ending changed elsewhere", "a\nb", "A\nb\nmine", "a\nb\norigin\n",
         "A\nb\norigin\nmine"},
        {"blank lines between entries", "# day\n\n", "# day\n\n- mine\n\n", "# day\n\n- origin\n\n",
         "# day\n\n- origin\n\n- mine\n\n"},
        {"the same place holds a copy of the line it follows", "a\n", "a\na\n", "a\nb\n", "a\nb\na\n"},
        // What git's merge already does without a conflict, or a conflict
        // that is not only lines added at the same place: not this rule's.
        {"identical additions", "a\n", "a\nsame\n", "a\nsame\n", std::nullopt},
        {"additions at different places", "a\nb\nc\n", "a\nmine\nb\nc\n", "a\nb\norigin\nc\n", std::nullopt},
        {"only this machine added", "a\n", "a\nmine\n", "a\n", std::nullopt},
        {"nothing changed", "a\n", "a\n", "a\n", std::nullopt},
        {"this machine changed a line", "a\nb\n", "a\nB\nmine\n", "a\nb\norigin\n", std::nullopt},
        {"origin removed a line", "a\nb\n", "a\nb\nmine\n", "a\norigin\n", std::nullopt},
        {"different lines changed on both sides", "a\nb\nc\n", "A\nb\nc\nmine\n", "a\nb\nC\n", std::nullopt},
        {"changes on both sides next to each other", "a\nb\nc\nd\n", "a\nB\nc\nd\nmine\n",
         "a\nb\nC\nd\norigin\n", std::nullopt},
        {"the same line changed differently on both sides", "a\nb\n", "A\nb\nmine\n", "X\nb\norigin\n",
         std::nullopt},
        {"only a final newline given to the last line", "a", "a\n", "a\norigin\n", std::nullopt},
        {"a final newline taken away", "a\n", "a", "a\norigin\n", std::nullopt},
        {"different endings given to the last line", "a", "a\nmine\n", "a\r\norigin\r\n", std::nullopt},
        {"line endings turned to CR LF", "a\n", "a\r\nmine\r\n", "a\norigin\n", std::nullopt},
        {"both emptied the file", "a\n", "", "", std::nullopt},
        {"a NUL byte", std::string("a\n"), std::string("a\nm\0ine\n", 8), "a\norigin\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the arguments matters: ours and theirs exchanged would put mine before
        // origin.
        EXPECT_EQ(merge_both_added(c.base, c.ours, c.theirs), c.merged);
    }
}

TEST(BothAdded, AppendsToALargeFileAreKeptWhole) {
    std::string base;
    // The numbers make each line different, so one that is lost, doubled or moved shows in the
    // comparison.
    for (int i = 0; i < 200000; ++i) base += "line " + std::to_string(i) + "\n";
    const auto merged = merge_both_added(base, base + "mine\n", base + "origin\n");
    // This has to end the test on failure, since the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, base + "origin\nmine\n");
}

TEST(BothAdded, ChangesElsewhereInALargeFileAreTakenInUpToABound) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200000; ++i) lines.push_back("line " + std::to_string(i) + "\n");
    // Joins the lines into one text, marking those whose index leaves 5 when divided by
    // changed_every, until changed_count is reached. text(100, 400) marks the lines at 5, 105, 205
    // and so on up to 39905, and text(100, 1000) goes on to 99905. changed_every is a divisor, so
    // it must not be 0.
    const auto text = [&lines](int changed_every, int changed_count) {
        std::string t;
        int changed = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool change = changed < changed_count && i % static_cast<std::size_t>(changed_every) == 5;
            t += change ? "changed " + lines[i] : lines[i];
            changed += change ? 1 : 0;
        }
        return t;
    };
    // With a count of 0 the comparison changed < changed_count fails from the first line on, so
    // base is the plain lines joined.
    const std::string base = text(1, 0);
    // One line checked off near the start, and both appended.
    const auto one = merge_both_added(base, text(1, 1) + "mine\n", base + "origin\n");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, text(1, 1) + "origin\nmine\n");
    // A thousand lines changed over the file weigh more than the bound.
    EXPECT_FALSE(merge_both_added(base, text(100, 1000) + "mine\n", base + "origin\n"));
    // Together with the check above, this holds the bound between 400 and 1000 changed lines for a
    // file of this shape. Only the presence of an answer is checked here, not its text.
    EXPECT_TRUE(merge_both_added(base, text(100, 400) + "mine\n", base + "origin\n"));
}

TEST(BothAdded, SaysOnceThatBothAreKept) {
    EXPECT_EQ(kiv::detail::both_added_words("notes/todo.md"),
              "both machines added lines to 'notes/todo.md' at the same place: both are kept");
    // The words for a union merge name the attribute as the reason, so a person can tell it from
    // the plain case of lines added on both machines.
    EXPECT_EQ(kiv::detail::union_kept_words("todo.md"),
              "both machines changed 'todo.md' at the same place, and its merge=union attribute keeps both: both"
              " are kept");
    // A name from origin is shown as text, never obeyed by a terminal.
    EXPECT_EQ(kiv::detail::both_added_words("a\x1b[2Jb.md"),
              "both machines added lines to 'a\\x1b[2Jb.md' at the same place: both are kept");
}

}  // namespace

namespace {

TEST(BothAdded, ReadsTheMergeAttributeAsGitPrintsIt) {
    using kiv::detail::MergeAttribute;
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // The s suffix on the literals below keeps their full length. A plain literal would end at
        // its first NUL, leaving only the path.
        std::string printed;
        MergeAttribute expected;
    };
    // The fields come in threes, each ended by a NUL: path, attribute, value. They have to be read
    // by position, as the last row shows: its path is itself called merge, and a search for that
    // word would take the path for the attribute. A value that is none of git's own names, such as
    // mine, counts as a driver.
    const Case cases[] = {
        {"nothing said", ""s, MergeAttribute::Text},
        {"neither attribute", "todo.md\0merge\0unspecified\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Text},
        {"merge set", "todo.md\0merge\0set\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Text},
        {"merge=text", "todo.md\0merge\0text\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Text},
        {"merge=union", "todo.md\0merge\0union\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Union},
        {"-merge", "todo.md\0merge\0unset\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Binary},
        {"merge=binary", "todo.md\0merge\0binary\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Binary},
        {"binary", "todo.md\0merge\0unset\0todo.md\0binary\0set\0"s, MergeAttribute::Binary},
        // "binary merge=union": the later merge wins, as in git's merge.
        {"merge=union after binary", "todo.md\0merge\0union\0todo.md\0binary\0set\0"s, MergeAttribute::Union},
        {"a driver of the person's", "todo.md\0merge\0mine\0todo.md\0binary\0unspecified\0"s, MergeAttribute::Driver},
        {"a path named like an attribute", "merge\0merge\0union\0merge\0binary\0unspecified\0"s, MergeAttribute::Union},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::detail::parse_merge_attribute(c.printed), c.expected);
    }
}

}  // namespace
