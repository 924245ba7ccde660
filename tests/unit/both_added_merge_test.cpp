// Two machines, two clones of one bare origin, each adding lines to the end
// of todo.md: what git's merge stops on is merged with both sides kept,
// unless the file's merge attributes say otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kiv/git/git_run_error.hpp>

#include "common/sync_fixtures.hpp"
#include "common/test_support.hpp"
#include "sync/engine/both_added_merge.hpp"
#include "sync/engine/replay.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree.hpp>
#include <algorithm>

namespace {

using kiv::detail::KeptBy;
using kiv::test::commit_file;
using kiv::test::git_ok;
using kiv::test::git_output;
using kiv::test::git_stdout;

// Origin, a machine that pushes to it (the seeder) and this machine's
// worktree, in a temporary folder of their own.
class Machines {
public:
    // Members are initialised in declaration order, so branch must stay declared last: seed_remote
    // runs in its initialiser and needs the three paths, which in turn need tmp. tmp comes first
    // and so is destroyed last.
    Machines() : branch(kiv::test::seed_remote(remote, seeder, worktree)) {}

    /// todo.md (and .gitattributes holding `attributes`, when given) on
    /// origin and in the worktree.
    void share(const std::string& attributes, const std::string& todo) {
        if (!attributes.empty()) commit_file(seeder, ".gitattributes", attributes, "attributes");
        commit_file(seeder, "todo.md", todo, "todo");
        git_ok(seeder, {"push", "-q", "origin", "HEAD:" + branch});
        // A fast-forward works only while the worktree has no commits of its own, so share has to
        // run before anything is committed there.
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    /// Origin's new todo.md pushed from the seeder, this machine's committed
    /// in the worktree, and origin fetched.
    void both_change(const std::string& origin, const std::string& ours) {
        // The worktree's commit is not pushed and origin's is only fetched, not merged. The two
        // branches therefore part at the commit that share left on both, which becomes the merge
        // base.
        commit_file(seeder, "todo.md", origin, "origin's");
        git_ok(seeder, {"push", "-q", "origin", "HEAD:" + branch});
        commit_file(worktree, "todo.md", ours, "this machine's");
        git_ok(worktree, {"fetch", "-q", "origin"});
    }

    // merge-tree exits with 0 for a clean merge and 1 for conflicts, and touches neither the index
    // nor the files, so asking does not disturb the merge under test. Another status, from a
    // failed run, also reads as false here.
    [[nodiscard]] bool git_merge_conflicts() const {
        return git_output(worktree, {"merge-tree", "--write-tree", "HEAD", "origin/" + branch}).status == 1;
    }

    kiv::test::TempDir tmp;
    std::filesystem::path remote = tmp.path() / "remote.git";
    std::filesystem::path seeder = tmp.path() / "seeder";
    std::filesystem::path worktree = tmp.path() / "worktree";
    std::string branch;
};

class BothAddedMerge : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running. The bodies create their Machines
    // themselves, so no repository is made when git is missing.
    void SetUp() override {
        if (!kiv::test::git_available()) GTEST_SKIP() << "git not on PATH";
    }
    const std::string base = "# todo\n- milk\n- tea\n";
};

TEST_F(BothAddedMerge, KeepsBothWhereGitWouldStopUnlessTheAttributesSayOtherwise) {
    struct Case {
        const char* name;
        std::string attributes, ours;
        // An empty value means the merge is declined and left as a conflict; `by` is then not
        // compared.
        std::optional<std::string> merged;
        KeptBy by;
        bool git_conflicts;
    };
    // Origin adds bread after tea in each case. `appended` adds eggs at the same spot, and the
    // result puts origin's line first. `checked` also edits milk, which the unchanged tea line
    // separates from the additions, so that edit merges by itself. `changed` edits tea, right
    // where origin adds, so it is declined without attributes; under merge=union both versions
    // stay, giving tea, bread, green tea, eggs.
    const std::string appended = "# todo\n- milk\n- tea\n- eggs\n";
    const std::string both = "# todo\n- milk\n- tea\n- bread\n- eggs\n";
    const std::string checked = "# todo\n- oat milk\n- tea\n- eggs\n";
    const std::string changed = "# todo\n- milk\n- green tea\n- eggs\n";
    const Case cases[] = {
        {"no attributes", "", appended, both, KeptBy::BothAdded, true},
        {"an item changed elsewhere", "", checked, "# todo\n- oat milk\n- tea\n- bread\n- eggs\n",
         KeptBy::BothAdded, true},
        {"another path's attribute", "*.txt merge=union\n", appended, both, KeptBy::BothAdded, true},
        {"merge=union", "todo.md merge=union\n", appended, both, KeptBy::Union, false},
        {"merge=union, also a changed line", "todo.md merge=union\n", changed,
         "# todo\n- milk\n- tea\n- bread\n- green tea\n- eggs\n", KeptBy::Union, false},
        {"-merge", "todo.md -merge\n", appended, std::nullopt, {}, true},
        {"binary", "*.md binary\n", appended, std::nullopt, {}, true},
        {"a merge driver of the person's", "todo.md merge=mine\n", appended, std::nullopt, {}, true},
        {"a changed line where origin added", "", changed, std::nullopt, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs new repositories, because the attributes and both changes are committed
        // and would carry over into the next one.
        Machines m;
        m.share(c.attributes, base);
        m.both_change("# todo\n- milk\n- tea\n- bread\n", c.ours);
        EXPECT_EQ(m.git_merge_conflicts(), c.git_conflicts);
        const auto& worktree = m.worktree;
        const auto& branch = m.branch;

        kiv::detail::Session s(worktree, kiv::PullOptions{}, std::nullopt, false);
        const std::string merge_base = git_stdout(worktree, {"merge-base", "HEAD", "origin/" + branch});
        const auto kept = kiv::detail::keep_both_sides_of(s, "todo.md", merge_base + ":todo.md", "HEAD:todo.md",
                                                          "origin/" + branch + ":todo.md");
        ASSERT_TRUE(kept) << kiv::diagnostic(kept.error());
        // There are two layers: the outer result fails on an error, the inner optional is empty
        // when the merge is declined. A mismatch ends the test here, so the dereferences below
        // never meet an empty optional.
        ASSERT_EQ(kept->has_value(), c.merged.has_value());
        if (!c.merged) continue;
        EXPECT_EQ((*kept)->text, *c.merged);
        EXPECT_EQ((*kept)->by, c.by);
    }
}

TEST_F(BothAddedMerge, APathNewOnBothSidesOrGoneOnOneIsNotLinesAddedToIt) {
    Machines m;
    m.share("", base);
    kiv::detail::Session s(m.worktree, kiv::PullOptions{}, std::nullopt, false);
    // No base text stands for a path missing from the common ancestor. Without a base nothing
    // shows which lines were added, so the two texts are not joined.
    const auto new_on_both = kiv::detail::keep_both_sides(s, "todo.md", std::nullopt, "mine\n", "origin's\n");
    ASSERT_TRUE(new_on_both);
    EXPECT_FALSE(*new_on_both);
    // HEAD:nothing.md names no blob, which plays the side where the path is gone. That has to come
    // back as a declined merge, not as an error.
    const auto gone_here = kiv::detail::keep_both_sides_of(s, "todo.md", "HEAD:todo.md", "HEAD:nothing.md",
                                                           "HEAD:todo.md");
    ASSERT_TRUE(gone_here);
    EXPECT_FALSE(*gone_here);
}

}  // namespace

namespace {

struct TreeCase {
    const char* name;
    std::string ours_todo, ours_other;
    bool kept;
};

TEST_F(BothAddedMerge, ATreeThatGitMergedWithConflictsGetsBothSidesWhereEachOnlyAdded) {
    const TreeCase cases[] = {
        {"both appended to both files", "# todo\n- milk\n- tea\n- eggs\n", "a\nmine\n", true},
        {"one file with a line changed on both sides", "# todo\n- milk\n- tea\n- eggs\n", "A\n", false},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Machines m;
        std::filesystem::create_directories(m.seeder / "notes");
        // The first version has to be committed before share, whose push and pull make it the
        // common base. Origin's later edit goes out with the push in both_change.
        commit_file(m.seeder, "notes/other.md", "a\n", "other");
        m.share("", base);
        commit_file(m.seeder, "notes/other.md", "a\norigin's\n", "origin's other");
        commit_file(m.worktree, "notes/other.md", c.ours_other, "this machine's other");
        m.both_change("# todo\n- milk\n- tea\n- bread\n", c.ours_todo);
        const std::string up = "origin/" + m.branch;

        // As the replay asks git: this machine's commit onto origin's tip.
        const auto merged =
            git_output(m.worktree, {"merge-tree", "--write-tree", "--name-only", "--no-messages", up, "HEAD"});
        const auto parsed = kiv::detail::parse_merge_tree(merged.out, merged.status);
        ASSERT_TRUE(parsed);
        // Both paths must be in conflict, or the cases would not show how several files are
        // handled together.
        ASSERT_EQ(parsed->conflicts, (std::vector<std::string>{"notes/other.md", "todo.md"}));

        kiv::detail::Session s(m.worktree, kiv::PullOptions{}, std::nullopt, false);
        const std::string merge_base = git_stdout(m.worktree, {"merge-base", "HEAD", up});
        // ls-files -s lists mode, blob id and stage for each entry, so comparing it before and
        // after shows that building the new tree leaves the worktree's real index alone.
        const std::string index_before = git_stdout(m.worktree, {"ls-files", "-s"});
        const auto kept = kiv::detail::keep_both_in_tree(s, merge_base, "HEAD", up, parsed->tree, parsed->conflicts);
        ASSERT_TRUE(kept) << kiv::diagnostic(kept.error());
        EXPECT_EQ(git_stdout(m.worktree, {"ls-files", "-s"}), index_before);
        ASSERT_EQ(kept->has_value(), c.kept);
        if (!c.kept) continue;
        const std::string& tree = (*kept)->tree;
        // The raw output is used here because the final newline is part of what is checked.
        EXPECT_EQ(git_output(m.worktree, {"cat-file", "blob", tree + ":todo.md"}).out,
                  "# todo\n- milk\n- tea\n- bread\n- eggs\n");
        EXPECT_EQ(git_output(m.worktree, {"cat-file", "blob", tree + ":notes/other.md"}).out, "a\norigin's\nmine\n");
        // seed.txt is in no conflict, so its blob must be the one origin has: replacing the two
        // merged files may not drop or alter other entries.
        EXPECT_EQ(git_stdout(m.worktree, {"rev-parse", tree + ":seed.txt"}),
                  git_stdout(m.worktree, {"rev-parse", up + ":seed.txt"}));
        EXPECT_EQ((*kept)->kept.size(), 2U);
    }
}

}  // namespace

namespace {

// Where the rule keeps both sides, git merge-file stops on a conflict, and
// its union merge with origin as the current side gives the same text: the
// rule takes in what git's merge takes in, and keeps both where git would
// ask.
TEST_F(BothAddedMerge, KeepsWhatGitsUnionMergeKeepsWhereGitWouldStop) {
    // The cases hold no expected text, as git's own union merge supplies it. For "both append"
    // that is a, b, origin, mine.
    struct Case {
        const char* name;
        std::string base, ours, theirs;
    };
    const Case cases[] = {
        {"both append", "a\nb\n", "a\nb\nmine\n", "a\nb\norigin\n"},
        {"both insert in the middle", "a\nb\nc\n", "a\nmine\nb\nc\n", "a\norigin\nb\nc\n"},
        {"the same start plus more", "a\n", "a\nsame\nmine\n", "a\nsame\norigin\n"},
        {"an item checked off on one machine", "- [ ] milk\n- [ ] eggs\n", "- [x] milk\n- [ ] eggs\n- mine\n",
         "- [ ] milk\n- [ ] eggs\n- origin\n"},
        {"lines changed elsewhere on both sides", "a\nb\nc\nd\n", "A\nb\nc\nd\nmine\n", "a\nb\nC\nd\norigin\n"},
        {"a line removed elsewhere", "a\nb\nc\n", "b\nc\nmine\n", "a\nb\nc\norigin\n"},
        {"CR LF lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\nmine\r\n", "x\r\na\r\nb\r\nc\r\norigin\r\n"},
    };
    const kiv::test::TempDir tmp;
    // The same three names are overwritten for each case. merge-file works on plain files, so this
    // directory needs no repository.
    const auto file = [&](const char* name, const std::string& text) {
        kiv::test::write_file(tmp.path() / name, text);
        return (tmp.path() / name).string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = kiv::detail::merge_both_added(c.base, c.ours, c.theirs);
        ASSERT_TRUE(kept);
        const std::string t = file("theirs", c.theirs), b = file("base", c.base), o = file("ours", c.ours);
        // The arguments are current, base, other; passing origin's text as current puts its lines
        // first. The exit status counts conflicts, so 1 means exactly one. With -p the result goes
        // to standard output and the inputs stay intact for the union run.
        EXPECT_EQ(git_output(tmp.path(), {"merge-file", "-p", t, b, o}).status, 1);
        const auto git_union = git_output(tmp.path(), {"merge-file", "-p", "--union", t, b, o});
        EXPECT_EQ(git_union.status, 0);
        EXPECT_EQ(*kept, git_union.out);
    }
}

}  // namespace

namespace {

// A pull of what origin appended while the person appended to the same
// note, uncommitted: both lines stay, origin's first, with no markers and
// nothing for the person to choose, and the pull says so.
TEST_F(BothAddedMerge, APullKeepsTheLinesBothMachinesAppendedToANote) {
    Machines m;
    m.share("", "# todo\n- milk\n");
    commit_file(m.seeder, "todo.md", "# todo\n- milk\n- bread\n", "origin's");
    git_ok(m.seeder, {"push", "-q", "origin", "HEAD:" + m.branch});
    // The edit is written but not committed, and origin's commit has not been fetched, so the pull
    // has to fetch it and merge it with a changed file.
    kiv::test::write_file(m.worktree / "todo.md", "# todo\n- milk\n- eggs\n");

    kiv::PullOptions options = kiv::person_pull_options();
    options.settle = std::chrono::seconds(0);  // the save is done
    const auto r = kiv::pull({m.worktree, m.branch, options});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(kiv::test::read_file(m.worktree / "todo.md"), "# todo\n- milk\n- bread\n- eggs\n");
    EXPECT_EQ(r->both_kept, std::vector<std::string>{"todo.md"});
    EXPECT_TRUE(r->conflicted.empty());
    const auto told = kiv::describe_kept(*r);
    // The sentence is matched word for word, so rewording it in describe_kept has to be followed
    // here.
    EXPECT_NE(std::find(told.begin(), told.end(),
                        "both machines added lines to 'todo.md' at the same place: both are kept"),
              told.end());
}


// The same with both appends committed: the replay keeps both, and the
// branch goes on with no rebase for anyone to finish.
TEST_F(BothAddedMerge, AReplayKeepsTheLinesBothMachinesCommittedAtTheEnd) {
    Machines m;
    m.share("", "# todo\n- milk\n");
    m.both_change("# todo\n- milk\n- bread\n", "# todo\n- milk\n- eggs\n");
    // This makes sure that git alone would stop on these commits; otherwise the replay could
    // succeed without the rule being used.
    ASSERT_TRUE(m.git_merge_conflicts());
    kiv::PullOptions options = kiv::person_pull_options();
    options.settle = std::chrono::seconds(0);
    const auto r = kiv::pull({m.worktree, m.branch, options});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(git_stdout(m.worktree, {"show", "HEAD:todo.md"}), "# todo\n- milk\n- bread\n- eggs");
    EXPECT_EQ(kiv::test::read_file(m.worktree / "todo.md"), "# todo\n- milk\n- bread\n- eggs\n");
    // The parent of HEAD is origin's tip: this machine's one commit was replayed directly on top
    // of it, with no merge commit.
    EXPECT_EQ(git_stdout(m.worktree, {"rev-parse", "HEAD~1"}), git_stdout(m.worktree, {"rev-parse", "origin/" + m.branch}));
    EXPECT_EQ(r->both_kept, std::vector<std::string>{"todo.md"});
    // Git keeps the state of an unfinished rebase in this directory, so its absence shows that
    // none was left waiting.
    EXPECT_FALSE(std::filesystem::exists(m.worktree / ".git" / "rebase-merge"));
}

}  // namespace
