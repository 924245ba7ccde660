// kiv status names each collision that waits for the person with its file,
// both machines and how long it has waited, in words and as JSON. Real
// git: two clones of one bare origin as two machines, the kiv command.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include <kiv/text/timestamp.hpp>

#include "common/test_support.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class WaitingAge : public RealGit {
protected:
    ProgramResult kiv(std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv{"/usr/bin/env", "-C", worktree.string()};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(KIV_CLI);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
};

TEST_F(WaitingAge, StatusSaysHowLongEachCollisionHasWaited) {
    const fs::path& laptop = seeder;
    const fs::path& desk = worktree;
    commit_file(laptop, "todo.md", "buy milk\n", "a list");
    git_ok(laptop, {"push", "-q", "origin", branch});
    ASSERT_EQ(kiv({"pull"}).status, 0);
    ASSERT_EQ(kiv({"share", "on", "--yes"}).status, 0);
    // Each machine's kiv committed its own save; the laptop's went first.
    write_file(laptop / "todo.md", "buy oat milk\n");
    git_ok(laptop, {"commit", "-q", "-am", "kiv: 1 file from laptop", "-m", "Synced-by: kiv on laptop"});
    git_ok(laptop, {"push", "-q", "origin", branch});
    write_file(desk / "todo.md", "buy milk and bread\n");
    git_ok(desk, {"commit", "-q", "-am", "kiv: 1 file from desk", "-m", "Synced-by: kiv on desk"});
    // The desk's pull writes the markers; its git's clock stands twelve
    // minutes back, so the collision has waited that long by status's.
    const auto began = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 12min;
    const std::string at = "@" + std::to_string(began.time_since_epoch().count()) + " +0000";
    const auto pulled = kiv({"pull"}, {"GIT_COMMITTER_DATE=" + at});
    ASSERT_TRUE(contains(read_file(desk / "todo.md"), "<<<<<<< desk (this machine)")) << pulled.out << pulled.err;

    const std::string said = "'todo.md': the lines of desk (this machine) at ";
    for (const auto& args : {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "."}}) {
        SCOPED_TRACE(args.back());
        const auto status = kiv(args);
        EXPECT_TRUE(contains(status.out, said)) << status.out;
        EXPECT_TRUE(contains(status.out, " and of laptop at ")) << status.out;
        // A busy machine may take a minute between the pull and the status.
        EXPECT_TRUE(contains(status.out, " have stood between markers for 12 min;") ||
                    contains(status.out, " have stood between markers for 13 min;"))
            << status.out;
        EXPECT_TRUE(contains(status.out, "'kiv resolve todo.md --mine'")) << status.out;
    }

    for (const auto& args :
         {std::vector<std::string>{"status", "--json"}, std::vector<std::string>{"status", "--json", "."}}) {
        SCOPED_TRACE(args.back());
        const auto json = nlohmann::json::parse(kiv(args).out);
        const auto& w = args.size() == 2 ? json["worktrees"].begin().value() : json;
        ASSERT_TRUE(w.contains("conflicts")) << json.dump();
        ASSERT_EQ(w["conflicts"].size(), 1u) << json.dump();
        const auto& c = w["conflicts"][0];
        EXPECT_EQ(c["file"], "todo.md");
        EXPECT_EQ(c["this_machine"], "desk");
        EXPECT_EQ(c["other_machine"], "laptop");
        EXPECT_EQ(c["since"], kiv::format_timestamp(began));
    }

    // Settled, it is listed no more.
    write_file(desk / "todo.md", "buy oat milk\nbuy milk and bread\n");
    EXPECT_FALSE(contains(kiv({"status", "."}).out, "waiting:")) << kiv({"status", "."}).out;
    EXPECT_TRUE(nlohmann::json::parse(kiv({"status", "--json", "."}).out)["conflicts"].empty());
}

}  // namespace
