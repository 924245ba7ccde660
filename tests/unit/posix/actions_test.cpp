// The record of kiv's last action keeps the form it has always had on disk,
// so a record written by an earlier kiv is still read, and undone.
#include <gtest/gtest.h>

#include <kiv/sync/actions.hpp>

#include <string>

#include "unit/real_git.hpp"

namespace {

using kiv::KivAction;

// Three different letters, so that swapping before, after and set_aside would change the bytes.
const std::string a_id(40, 'a');
const std::string b_id(40, 'b');
const std::string c_id(40, 'c');

struct RecordCase {
    const char* name;
    KivAction action;
    std::string bytes;
};

class LastActionRecord : public kiv::test::RealGit {};

// Writing and reading are checked apart, each against the literal bytes. A round trip alone would
// still pass if both sides changed the form together.
TEST_F(LastActionRecord, IsWrittenAndReadInTheFormItHasAlwaysHad) {
    // The bytes fix the keys in alphabetical order, two-space indents, a closing newline, null
    // where nothing was set aside and [] where there are no files.
    const RecordCase cases[] = {
        {"a commit with its files",
         {KivAction::Kind::Commit, "main", a_id, b_id, std::nullopt, {"a.txt", "b c.txt"}, "2027-01-02T10:00:00Z"},
         "{\n  \"action\": \"commit\",\n  \"after\": \"" + b_id + "\",\n  \"before\": \"" + a_id +
             "\",\n  \"branch\": \"main\",\n  \"files\": [\n    \"a.txt\",\n    \"b c.txt\"\n  ],\n"
             "  \"set_aside\": null,\n  \"time\": \"2027-01-02T10:00:00Z\"\n}\n"},
        {"a pull that set work aside",
         {KivAction::Kind::Pull, "topic", a_id, b_id, c_id, {}, "2027-01-02T11:30:00Z"},
         "{\n  \"action\": \"pull\",\n  \"after\": \"" + b_id + "\",\n  \"before\": \"" + a_id +
             "\",\n  \"branch\": \"topic\",\n  \"files\": [],\n  \"set_aside\": \"" + c_id +
             "\",\n  \"time\": \"2027-01-02T11:30:00Z\"\n}\n"},
    };
    const auto file = worktree / ".git" / "kiv-last-action";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kiv::record_action(worktree, c.action));
        EXPECT_EQ(kiv::test::read_file(file), c.bytes);
        // Puts the expected bytes in place of what record_action wrote, so the read is tested on
        // the fixed form even if the comparison above failed.
        kiv::test::write_file(file, c.bytes);
        const auto read = kiv::last_action(worktree);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.action);
    }
}

}  // namespace
