// What stops a shared branch's commits is said, by `kiv status`, by `kiv
// share` and by the watch, with the one thing to do; and a commit of kiv's
// that origin refused holds every later save in its file. Real git, the
// kiv command, a watch as a person runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <kiv/text/timestamp.hpp>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using namespace std::chrono_literals;

// Waits up to 60 s for `done`.
bool eventually_true(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}


bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ShareWaitsSaid : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(kiv({"share", "on", "--yes"}).status, 0);
    }
    ProgramResult kiv(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "-C", worktree.string(), KIV_CLI});
        return run_program(args);
    }
    // A watch as a person starts it, its messages in `err`.
    auto watch() {
        return kiv::detail::Process::spawn({"/bin/sh", "-c",
                                            "cd '" + worktree.string() + "' && exec '" + KIV_CLI +
                                                "' watch --interval 1s --settle 1s >'" + out.string() + "' 2>'" +
                                                err.string() + "'"},
                                           {});
    }
    fs::path err = tmp.path() / "watch.err";
    fs::path out = tmp.path() / "watch.out";
};

TEST_F(ShareWaitsSaid, StagedChangesAreSaidByStatusShareAndTheWatch) {
    commit_file(worktree, "notes.md", "notes\n", "notes");
    ASSERT_EQ(kiv({"pull"}).status, 0);  // pushes nothing, but makes the worktree's record
    write_file(worktree / "notes.md", "staged\n");
    git_ok(worktree, {"add", "notes.md"});
    write_file(worktree / "seed.txt", "a save\n");

    const std::string waits = "sharing waits: you have staged changes ('git add') to 'notes.md'";
    const std::string hint = "'git restore --staged notes.md'";
    const auto share = kiv({"share"});
    EXPECT_TRUE(contains(share.out, waits)) << share.out;
    EXPECT_TRUE(contains(share.out, hint)) << share.out;
    EXPECT_FALSE(contains(share.out, "would commit now")) << share.out;
    for (const auto& args : {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "."}}) {
        SCOPED_TRACE(args.back());
        const auto status = kiv(args);
        EXPECT_TRUE(contains(status.out, waits)) << status.out;
        EXPECT_TRUE(contains(status.out, hint)) << status.out;
    }

    const auto json = kiv({"status", "--json"});
    EXPECT_TRUE(contains(json.out, "\"text\": \"" + waits)) << json.out;

    auto watching = watch();
    ASSERT_TRUE(watching);
    EXPECT_TRUE(eventually_true([&] { return contains(read_file(err), waits); })) << read_file(err);
    EXPECT_TRUE(eventually_true([&] { return contains(read_file(err), hint); })) << read_file(err);
    watching->kill_and_reap();
}

// origin refuses every push: kiv's first commit waits, and a later save
// makes no second commit; the watch says that nothing goes out, and why.
TEST_F(ShareWaitsSaid, ARefusedCommitHoldsEveryLaterSaveInItsFile) {
    commit_file(worktree, "later.md", "later\n", "later");
    git_ok(worktree, {"push", "-q", "origin", branch});
    write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\necho 'checks: every commit needs a ticket' >&2\nexit 1\n");
    fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    const std::string origin_before = git_stdout(remote, {"rev-parse", branch});

    auto watching = watch();
    ASSERT_TRUE(watching);
    write_file(worktree / "seed.txt", "the first save\n");
    EXPECT_TRUE(eventually_true([&] { return contains(read_file(err), "origin refused the push"); }))
        << read_file(err);
    write_file(worktree / "later.md", "a later save\n");
    EXPECT_TRUE(eventually_true([&] { return contains(read_file(err), "nothing goes out from this machine"); }))
        << read_file(err);
    watching->kill_and_reap();
    EXPECT_EQ(count_of(read_file(out), "committed "), 1u) << read_file(out);
    EXPECT_EQ(git_stdout(worktree, {"rev-list", "--count", "refs/remotes/origin/" + branch + "..HEAD"}), "1");
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M later.md");
    EXPECT_EQ(git_stdout(remote, {"rev-parse", branch}), origin_before);
}

TEST_F(ShareWaitsSaid, AFileOpenInAnEditorIsSaidToWait) {
    commit_file(worktree, "todo.md", "todo\n", "todo");
    git_ok(worktree, {"push", "-q", "origin", branch});
    write_file(worktree / ".todo.md.swp", "vim's swap\n");
    write_file(worktree / "todo.md", "todo, edited in vim\n");
    auto watching = watch();
    ASSERT_TRUE(watching);
    EXPECT_TRUE(eventually_true([&] { return contains(read_file(err), "'todo.md': it is open in an editor"); }))
        << read_file(err);
    watching->kill_and_reap();
    EXPECT_EQ(count_of(read_file(err), "open in an editor"), 1u) << read_file(err);
}

// The same moment as an event: the file and since when it stands open,
// to a script reading --json and to the person's --exec command; once
// while the editor keeps it open.
TEST_F(ShareWaitsSaid, AFileOpenInAnEditorIsAnEventWithTheFileAndSinceWhen) {
    commit_file(worktree, "todo.md", "todo\n", "todo");
    git_ok(worktree, {"push", "-q", "origin", branch});
    write_file(worktree / ".todo.md.swp", "vim's swap\n");
    write_file(worktree / "todo.md", "todo, edited in vim\n");
    const fs::path heard = tmp.path() / "heard";
    const std::string before = kiv::format_timestamp(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    auto watching = kiv::detail::Process::spawn(
        {"/bin/sh", "-c",
         "cd '" + worktree.string() + "' && exec '" + KIV_CLI +
             "' watch --json --interval 1s --settle 1s --exec 'printf \"%s|%s|%s\\n\" \"$KIV_EVENT\" "
             "\"$KIV_SINCE\" \"$KIV_FILES\" >> " + heard.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'"},
        {});
    ASSERT_TRUE(watching);
    ASSERT_TRUE(eventually_true([&] { return contains(read_file(heard), "open-in-editor|"); }))
        << read_file(out) << read_file(err);
    // Later looks at the open file, around another save, say nothing more.
    write_file(worktree / "seed.txt", "a save\n");
    ASSERT_TRUE(eventually_true([&] { return contains(read_file(out), "\"outcome\":\"pushed\""); }))
        << read_file(out) << read_file(err);
    watching->kill_and_reap();

    const std::string said = read_file(out);
    EXPECT_EQ(count_of(said, "\"outcome\":\"open-in-editor\""), 1u) << said;
    const auto at = said.find("\"outcome\":\"open-in-editor\"");
    const std::string line = said.substr(said.rfind('\n', at) + 1, said.find('\n', at) - said.rfind('\n', at) - 1);
    EXPECT_TRUE(contains(line, "\"files\":[\"todo.md\"]")) << line;
    EXPECT_TRUE(contains(line, "it is open in an editor")) << line;
    const auto since_at = line.find("\"since\":\"");
    ASSERT_NE(since_at, std::string::npos) << line;
    const std::string since = line.substr(since_at + 9, line.find('"', since_at + 9) - since_at - 9);
    // Stamped as every event's time is, no earlier than the watch began.
    EXPECT_GE(since, before) << line;
    EXPECT_TRUE(contains(read_file(heard), "open-in-editor|" + since + "|todo.md\n")) << read_file(heard);
    EXPECT_EQ(read_file(err).find("open in an editor"), std::string::npos) << read_file(err);
}

// `kiv pull` on a shared branch never says "up to date" and leaves a
// commit of kiv's behind: it pushes it, or says why it waits.
TEST_F(ShareWaitsSaid, APullPushesAWaitingCommitOfKivsOrSaysWhyItWaits) {
    struct Case {
        const char* name;
        bool refuse;
        const char* said;
    };
    const Case cases[] = {
        {"origin takes it", false, "pushed " },
        {"origin refuses it", true, "waits to go to origin: origin refused it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        remote = dir.path() / "remote.git";
        seeder = dir.path() / "seeder";
        worktree = dir.path() / "worktree";
        branch = seed_remote(remote, seeder, worktree);
        ASSERT_EQ(kiv({"share", "on", "--yes"}).status, 0);
        write_file(worktree / "seed.txt", "a save\n");
        git_ok(worktree, {"commit", "-q", "-a", "-m", "kiv: 1 file from laptop\n\nseed.txt\n\nSynced-by: kiv on laptop"});
        if (c.refuse) {
            write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\necho 'checks: no' >&2\nexit 1\n");
            fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
            ASSERT_NE(kiv({"pull"}).status, -1);  // the first push is refused, and recorded
        }
        const auto pulled = kiv({"pull"});
        EXPECT_TRUE(contains(pulled.out + pulled.err, c.said)) << pulled.out << pulled.err;
        EXPECT_EQ(git_stdout(remote, {"rev-parse", branch}) == git_stdout(worktree, {"rev-parse", "HEAD"}), !c.refuse);
    }
}

}  // namespace
