// The command's tests that read the same on every platform. Each platform's
// file (kiv_test.cpp, kiv_win32_test.cpp) defines the fixture KivCommand
// (run, push_change, tmp, worktree, remote, seeder, settings, branch) and a
// `contains`, then includes this file once, so that the Linux kiv and
// kiv.exe under Wine answer the same cases.
#pragma once

// Everything a command could have changed in a worktree.
inline std::string state_of(const fs::path& repo) {
    return git_stdout(repo, {"rev-parse", "HEAD"}) + "|" +
           git_stdout(repo, {"status", "--porcelain", "--untracked-files=all"}) + "|" +
           git_stdout(repo, {"stash", "list"}) + "|" +
           git_stdout(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
}

TEST_F(KivCommand, PullSaysHowManyCommitsArrivedFromAnyFolder) {
    push_change("v2\n");
    fs::create_directories(worktree / "sub");
    const auto r = run({"pull"}, worktree / "sub");
    EXPECT_EQ(r.status, 0) << r.err;
    // What arrived, as git pull shows it: the commits' subjects and files.
    EXPECT_EQ(r.out, "1 commit arrived from origin/" + branch + "\n    change\n    changed: 'seed.txt'\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
    push_change("v3\n");
    const auto quiet = run({"pull", "--quiet"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    const auto again = run({"pull", worktree.string()}, tmp.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "up to date with origin/" + branch + "\n");
}

TEST_F(KivCommand, BadInputExitsTwoAndChangesNothing) {
    // Each would change something if it ran: the worktree is behind and dirty.
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    const fs::path plain = tmp.path() / "plain";
    fs::create_directories(plain);
    const fs::path detached = tmp.path() / "detached";
    clone_repo(remote, detached);
    git_ok(detached, {"checkout", "-q", "--detach"});
    const fs::path lonely = tmp.path() / "lonely";
    clone_repo(remote, lonely);
    git_ok(lonely, {"remote", "remove", "origin"});

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"pull", plain.string()}, "is not inside a git worktree"},
        {{"pull", (tmp.path() / "missing").string()}, "missing' does not exist"},
        {{"pull", detached.string()}, "HEAD is not on a branch in"},
        {{"pull", "--branch", "a..b"}, "'a..b' is not a valid branch name"},
        {{"pull", "--branch", "-x"}, ""},
        {{"pull", "--branch", "drafts"}, "--branch names 'drafts', but '" + branch + "' is checked out in '"},
        {{"pull", lonely.string()}, "has no remote named origin"},
        {{"pull", "--frobnicate"}, "--frobnicate"},
        {{"pull", "/frobnicate"}, "'/frobnicate' does not exist"},  // a folder, never an option
        {{"pull", "one", "two"}, "two"},
        {{"watch", "--interval", "5x"}, "'5x' is not a duration"},
        {{"watch", "--interval", "0s"}, "'0s' must be above zero"},
        {{"watch", "--interval", "5"}, "'5' needs a unit: 5s or 5m, say"},
        {{"watch", "--interval", "99999999999h"}, "is not a duration"},
        {{"status", "--bogus"}, "--bogus"},
        {{"status", plain.string()}, "is not inside a git worktree"},
        {{"frob"}, "'frob' is not a kiv command"},
        {{"pul"}, "did you mean 'pull'?"},
        {{"pull", "--forc"}, "unknown option '--forc'; did you mean '--force'?"},
        {{}, "Usage: kiv"},
    };
    const std::string before[] = {state_of(worktree), state_of(detached), state_of(lonely)};
    for (const Case& c : cases) {
        SCOPED_TRACE(render_args(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("kiv: error: ") || c.args.empty()) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(state_of(worktree), before[0]);
        EXPECT_EQ(state_of(detached), before[1]);
        EXPECT_EQ(state_of(lonely), before[2]);
        EXPECT_FALSE(fs::exists(settings));
    }
}

// Words in the wrong place for a subcommand, or a second command, are bad
// use: said plainly, and nothing runs (a second command once ran the first,
// and extra words after a subcommand of share crashed the parse).
TEST_F(KivCommand, MisplacedWordsAreUsageErrorsThatChangeNothing) {
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    const std::string dir = worktree.string();
    const std::string quoted = std::string(1, '\'').append(dir).append(1, '\'');
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"share", "on", "--yes", dir, dir}, "too many arguments: " + quoted},
        {{"share", "on", "--new-files", "--yes", dir, dir}, "too many arguments: " + quoted},
        {{"share", "status", dir, dir}, "too many arguments: " + quoted},
        {{"share", "off", dir, dir}, "too many arguments: " + quoted},
        {{"share", dir, dir}, "too many arguments: " + quoted},
        {{"share", "on", "--frob", dir}, "unknown option '--frob'"},
        {{"share", "on", "--yess", dir}, "unknown option '--yess'; did you mean '--yes'?"},
        {{"share", "off", "--yes", dir}, "unknown option '--yes'"},
        {{"share", "status", "--new-files"}, "unknown option '--new-files'"},
        {{"share", "--yes", dir}, "unknown option '--yes'"},
        {{"share", "on", "--yes=3", dir}, "--yes takes no value"},
        {{"pull", "--force=no"}, "--force takes no value"},
        // A command's name after another command is a word for the first.
        {{"status", "pull"}, "'pull' does not exist"},
        {{"pull", "status"}, "'status' does not exist"},
        {{"undo", "share"}, "'share' does not exist"},
        {{"share", "on", "status"}, "'status' does not exist"},
        {{"watch", "--exec", "", dir}, "--exec: the command is empty"},
        {{"watch", "--exec", " \t ", dir}, "--exec: the command is empty"},
        {{"help", "pull", "watch"}, "'kiv help' takes one command: 'watch' is not a part of 'kiv pull'"},
        {{"help", "share", "on", "off"}, "'off' is not a part of 'kiv share on'"},
        {{"help", "share", "frob"}, "'frob' is not a part of 'kiv share'"},
        {{"help", "frob"}, "'frob' is not a kiv command"},
    };
    const std::string before = state_of(worktree);
    const std::string config = read_file(worktree / ".git" / "config");
    for (const Case& c : cases) {
        SCOPED_TRACE(render_args(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("kiv: error: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(state_of(worktree), before);
        EXPECT_EQ(read_file(worktree / ".git" / "config"), config);
        EXPECT_EQ(read_file(worktree / "seed.txt"), "my edit\n");
        EXPECT_FALSE(fs::exists(settings));
    }
}

TEST_F(KivCommand, WhatArrivesBesideAnEditLeavesTheEditInPlace) {
    commit_file(seeder, "other.txt", "theirs\n", "theirs");
    git_ok(seeder, {"push", "-q", "origin", branch});
    write_file(worktree / "seed.txt", "being edited\n");
    write_file(worktree / "draft.txt", "not added yet\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 commit arrived from origin/" + branch + "\n    theirs\n    changed: 'other.txt'\n");
    EXPECT_EQ(read_normalized(worktree / "other.txt"), "theirs\n");
    EXPECT_EQ(read_file(worktree / "seed.txt"), "being edited\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "not added yet\n");
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
}

// Both lines stay, between conflict markers, and the person's own version
// stays in the entry the summary names; the person must act, as after a
// stopped rebase.
TEST_F(KivCommand, AnEditOfAFileThatArrivedIsMergedWithConflictMarkers) {
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "1 commit arrived from origin/" + branch +
                         "; 'seed.txt' holds conflict markers where your lines and origin's differ:"
                         " keep what you want of both; your version of 'seed.txt' is also kept, as it"
                         " was, in stash@{0}: 'kiv restore stash@{0}' puts it beside what is there now\n"
                         "    change\n    changed: 'seed.txt'\n");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"),
              "<<<<<<< your changes\nmy edit\n=======\nv2\n>>>>>>> origin/" + branch + "\n");

    // The status names the entry on the worktree's line; kiv restore lists
    // it, and brings the person's version back beside the marked file.
    const auto status = run({"status"});
    EXPECT_TRUE(contains(status.out, "; set aside: stash@{0} ('kiv restore' lists them)\n")) << status.out;
    const auto listed = run({"restore"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("stash@{0}  ")) << listed.out;
    EXPECT_TRUE(contains(listed.out, ": your changes to files that also arrived, set aside for a pull\n    'seed.txt'\n"))
        << listed.out;
    const auto restored = run({"restore", "stash@{0}"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(read_normalized(worktree / "seed (your copy).txt"), "my edit\n");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"),
              "<<<<<<< your changes\nmy edit\n=======\nv2\n>>>>>>> origin/" + branch + "\n");
    EXPECT_TRUE(contains(restored.out, "stash@{0} stays")) << restored.out;
}

TEST_F(KivCommand, HelpShowsEachCommandsOwnUsage) {
    for (const char* command : {"pull", "status", "watch", "restore"}) {
        SCOPED_TRACE(command);
        const auto r = run({"help", command});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, std::string("Usage: kiv ") + command + " [OPTIONS]")) << r.out;
    }
    EXPECT_EQ(run({"help", "nope"}).status, 2);
    const auto on = run({"help", "share", "on"});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_TRUE(contains(on.out, "Usage: kiv share on [OPTIONS]")) << on.out;
    EXPECT_TRUE(contains(on.out, "--yes")) << on.out;
}
