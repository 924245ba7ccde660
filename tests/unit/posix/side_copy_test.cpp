// Two machines that share one branch change a file no merge of lines can
// join (bytes with NULs, or text that git's attributes keep whole) within
// a second. The machine whose push lost keeps its own version in place and
// the other's beside it as one copy, which it sends with its own; the other
// receives both as a fast-forward. Real git: two clones of one bare origin,
// each with its own identity.
#include <gtest/gtest.h>

#include <kiv/sync/pull.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/text.hpp>

#include <algorithm>
#include <string_view>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

class SideCopy : public RealGit {
protected:
    std::optional<std::string> commit(const fs::path& top, const std::string& machine) {
        kiv::CommitRequest r{top, machine};
        r.settle = 0s;
        const auto made = kiv::commit_settled(r);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return made ? made->commit : std::nullopt;
    }
    static std::string tip(const fs::path& top, const std::string& rev = "HEAD") {
        return git_stdout(top, {"rev-parse", rev});
    }
    // The names in `rev`'s tree that hold `part`.
    static std::vector<std::string> named(const fs::path& top, const std::string& rev, std::string_view part) {
        std::vector<std::string> names;
        for (const auto& name : kiv::split_nonempty(git_stdout(top, {"ls-tree", "-r", "--name-only", rev}), '\n'))
            if (name.find(part) != std::string::npos) names.push_back(name);
        return names;
    }
};

TEST_F(SideCopy, TheLoserKeepsItsVersionAndSendsTheOthersBesideItOnce) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string copy = " (laptop's, 2027-01-02 20.19)";
    struct Row {
        const char* name;
        const char* path;
        const char* attributes;  // committed before either machine changes the file
        std::string base, laptop, desk;
        // A file the desk held already at a copy's name, and what it holds.
        const char* standing = nullptr;
        std::string standing_content = {};
        const char* want_copy = nullptr;
    };
    const Row rows[] = {
        {"bytes with NULs", "pics/photo.jpg", nullptr, png + "base", png + "laptop", png + "desk", nullptr, {},
         "pics/photo (laptop's, 2027-01-02 20.19).jpg"},
        // Lines far apart, which a merge of lines would join without a word.
        {"text that -merge keeps whole", "notes.dat", "*.dat -merge\n", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n",
         "a\nb\nc\nd\nE\n", nullptr, {}, "notes (laptop's, 2027-01-02 20.19).dat"},
        {"text that binary keeps whole", "table.csv", "*.csv binary\n", "1,2\n3,4\n5,6\n", "1,2\n3,4\n5,7\n",
         "0,2\n3,4\n5,6\n", nullptr, {}, "table (laptop's, 2027-01-02 20.19).csv"},
        {"the same copy standing already", "photo.jpg", nullptr, png + "base", png + "laptop", png + "desk",
         "photo (laptop's, 2027-01-02 20.19).jpg", png + "laptop", "photo (laptop's, 2027-01-02 20.19).jpg"},
        {"another file under the copy's name", "photo.jpg", nullptr, png + "base", png + "laptop", png + "desk",
         "photo (laptop's, 2027-01-02 20.19).jpg", png + "older", "photo (laptop's, 2027-01-02 20.19) 2.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir fresh;
        remote = fresh.path() / "remote.git";
        const fs::path laptop = fresh.path() / "laptop", desk = fresh.path() / "desk";
        branch = seed_remote(remote, laptop, desk);
        git_ok(laptop, {"config", "user.name", "Lee on the laptop"});
        git_ok(desk, {"config", "user.name", "Lee at the desk"});
        fs::create_directories(laptop / fs::path(row.path).parent_path());
        if (row.attributes) write_file(laptop / ".gitattributes", row.attributes);
        write_file(laptop / row.path, row.base);
        git_ok(laptop, {"add", "-A"});
        git_ok(laptop, {"commit", "-q", "-m", "the file both change"});
        git_ok(laptop, {"push", "-q", "origin", branch});
        for (const auto& machine : {laptop, desk})
            ASSERT_TRUE(kiv::write_share_setting(machine, branch, {true, false}, 30s));
        ASSERT_TRUE(kiv::pull({desk, branch, kiv::unattended_pull_options(0s)}));
        if (row.standing) {
            commit_file(desk, row.standing, row.standing_content, "kept here");
            git_ok(desk, {"push", "-q", "origin", branch});
            ASSERT_TRUE(kiv::pull({laptop, branch, kiv::unattended_pull_options(0s)}));
        }

        write_file(laptop / row.path, row.laptop);
        write_file(desk / row.path, row.desk);
        {
            // The laptop's commit at a time known here; the desk's clock in
            // a zone of its own, which the copy's name must not follow.
            const ScopedEnv at("GIT_COMMITTER_DATE", "1798921181 +0000");
            ASSERT_TRUE(commit(laptop, "laptop"));
        }
        ASSERT_TRUE(kiv::push_shared(kiv::PushRequest{laptop}));
        ASSERT_TRUE(commit(desk, "desk"));
        ASSERT_FALSE(kiv::push_shared(kiv::PushRequest{desk})) << "origin moved: the desk's push loses";

        const ScopedEnv zone("TZ", "XST-5:30");
        auto options = kiv::unattended_pull_options(0s);
        options.settle = 0s;
        const auto pulled = kiv::pull({desk, branch, options});
        ASSERT_TRUE(pulled) << pulled.error().message;
        EXPECT_EQ(pulled->taken_back, 1u);
        EXPECT_TRUE(pulled->conflicted.empty());
        EXPECT_FALSE(pulled->waits_for_person());
        ASSERT_EQ(pulled->side_copies,
                  (std::vector<kiv::SideCopy>{{row.path, row.want_copy, "laptop", row.attributes != nullptr}}));
        EXPECT_EQ(read_file(desk / row.path), row.desk) << "this machine's version stays in place";
        EXPECT_EQ(read_file(desk / row.want_copy), row.laptop);
        if (row.standing) {
            EXPECT_EQ(read_file(desk / row.standing), row.standing_content);
        }
        EXPECT_TRUE(git_stdout(desk, {"stash", "list"}).empty()) << "nothing is left set aside";
        for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD"}) EXPECT_FALSE(fs::exists(desk / ".git" / name));

        // The desk sends its own version and the copy as the resolution.
        ASSERT_TRUE(commit(desk, "desk"));
        const auto pushed = kiv::push_shared(kiv::PushRequest{desk});
        ASSERT_TRUE(pushed) << pushed.error().message;
        auto theirs = kiv::unattended_pull_options(0s);
        theirs.settle = 0s;
        const auto arrived = kiv::pull({laptop, branch, theirs});
        ASSERT_TRUE(arrived) << arrived.error().message;
        EXPECT_TRUE(arrived->fast_forwarded);
        EXPECT_TRUE(arrived->side_copies.empty());
        EXPECT_EQ(arrived->taken_back, 0u);

        EXPECT_EQ(tip(laptop), tip(desk));
        EXPECT_EQ(tip(laptop), git_stdout(remote, {"rev-parse", branch}));
        const auto copies = named(remote, branch, "(laptop's");
        EXPECT_EQ(std::count(copies.begin(), copies.end(), row.want_copy), 1) << "one copy on origin";
        EXPECT_EQ(copies.size(), row.standing && row.standing != std::string_view(row.want_copy) ? 2u : 1u);
        EXPECT_EQ(read_file(laptop / row.path), row.desk);
        EXPECT_EQ(read_file(laptop / row.want_copy), row.laptop);
        EXPECT_EQ(git_output(laptop, {"grep", "-q", "<<<<<<<", "HEAD", "--"}).status, 1) << "a marker was committed";
        // Nothing is left to commit on either machine, and no copy of a copy.
        EXPECT_FALSE(commit(desk, "desk"));
        EXPECT_FALSE(commit(laptop, "laptop"));
        EXPECT_EQ(named(desk, "HEAD", copy).size(), copies.size());
    }
}

}  // namespace
