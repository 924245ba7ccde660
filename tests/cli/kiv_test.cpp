// The kiv command as a person runs it: the built executable against real
// repositories in a temporary directory, with KIV_HOME in a temporary home.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "common/test_support.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "sync/git_dir.hpp"
#include <kiv/settings_store/settings_json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::ProgramResult;
using kiv::testing::read_file;
using kiv::testing::run_program;
using kiv::testing::write_file;
using namespace kiv::test;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A bare remote, a seeding clone that pushes, and the worktree clone.
class Kiv : public ::testing::Test {
protected:
    void SetUp() override {
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
        branch = seed_remote(remote, seeder, worktree);
    }

    void push_change(std::string_view content) {
        push_seed_change(seeder, branch, content);
    }

    // kiv with the temporary home, from the worktree's folder.
    std::vector<std::string> kiv(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        std::vector<std::string> argv{"/usr/bin/env", "-C", (cwd.empty() ? worktree : cwd).string(),
                                      "KIV_HOME=" + home.string(), KIV_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    ProgramResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        return run_program(kiv(args, cwd));
    }

    // Everything a command could have changed in a worktree.
    std::string state_of(const fs::path& repo) {
        return git_stdout(repo, {"rev-parse", "HEAD"}) + "|" +
               git_stdout(repo, {"status", "--porcelain", "--untracked-files=all"}) + "|" +
               git_stdout(repo, {"stash", "list"}) + "|" +
               git_stdout(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
    }

    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path settings = home / "settings.json";
    fs::path remote = tmp.path() / "remote.git";
    fs::path seeder = tmp.path() / "seeder";
    fs::path worktree = tmp.path() / "worktree";
    std::string branch;
};

TEST_F(Kiv, PullSaysHowManyCommitsArrivedFromAnyFolder) {
    push_change("v2\n");
    fs::create_directories(worktree / "sub");
    const auto r = run({"pull"}, worktree / "sub");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 commit arrived from origin/" + branch + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
    const auto again = run({"pull", worktree.string()}, tmp.path());
    EXPECT_EQ(again.out, "up to date with origin/" + branch + "\n");
}

TEST_F(Kiv, PullOfADirtyWorktreeNamesTheStash) {
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 commit arrived from origin/" + branch +
                         "; 1 changed file set aside in the stash, see 'git stash list'\n");
    EXPECT_TRUE(contains(git_stdout(worktree, {"stash", "list"}), "stash@{0}"));
}

TEST_F(Kiv, FailedPullGivesAHintAndStatusShowsTheFailure) {
    // A local delete of a file the remote changed stops the rebase.
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("v2\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kiv: error: the rebase onto origin/" + branch +
                                  " stopped on a conflict in 'seed.txt'\n    while replaying your commit "))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\nhint: the rebase stays in '" + worktree.string() + "' for you"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Rebasing (")) << r.err;

    const auto status = run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(contains(status.out, "state:                unset\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "consecutive failures: 1\n")) << status.out;
    EXPECT_TRUE(contains(status.out, " ago)\nreason:               \"")) << status.out;
    EXPECT_TRUE(contains(status.out, " (--verbose for all of it)\n")) << status.out;
    EXPECT_TRUE(contains(status.out, ")\nrecovered aborts:     0\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "next retry:           2")) << status.out;
    EXPECT_TRUE(contains(status.out, "(in ")) << status.out;
    EXPECT_TRUE(contains(status.out, "settings file:        \"" + settings.string() + "\"\n")) << status.out;
    const auto verbose = run({"status", "--verbose"});
    EXPECT_FALSE(contains(verbose.out, "--verbose for all")) << verbose.out;
    const auto here = run({"status", worktree.string()});
    EXPECT_TRUE(here.out.ends_with("\nrebase:               stopped here; resolve it and 'git rebase --continue',"
                                   " or the next pull aborts it and keeps your changes in the stash\n"))
        << here.out;

    const auto json = run({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out),
              nlohmann::ordered_json::parse(read_file(settings))["sync"]);
}

TEST_F(Kiv, MissingGitIsAFailureWithAHint) {
    const TempDir empty;
    auto argv = kiv({"pull"});
    argv.insert(argv.begin() + 3, "PATH=" + empty.path().string());  // after "env -C DIR"
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kiv: error: cannot run git: it is not on PATH\n"
                     "hint: install git, or add the folder that holds it to PATH\n");
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Kiv, StatusWithoutAUsableFileShowsTheDefaultsAndSaysSo) {
    const auto missing = run({"status"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_TRUE(contains(missing.out, "(no file yet; showing the defaults)")) << missing.out;
    fs::create_directories(home);
    write_file(settings, "{oops");
    const auto bad = run({"status", "--json"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(bad.out), kiv::sync_settings_to_json({}));
    EXPECT_TRUE(contains(bad.err, "unusable (not valid JSON); showing the defaults")) << bad.err;
    EXPECT_EQ(read_file(settings), "{oops");
}

TEST_F(Kiv, BadInputExitsTwoAndChangesNothing) {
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
        {{"pull", (tmp.path() / "missing").string()}, "is not inside a git worktree"},
        {{"pull", detached.string()}, "HEAD is not on a branch in"},
        {{"pull", "--branch", "a..b"}, "'a..b' is not a valid branch name"},
        {{"pull", "--branch", "-x"}, ""},
        {{"pull", lonely.string()}, "has no remote named origin"},
        {{"pull", "--frobnicate"}, "--frobnicate"},
        {{"pull", "one", "two"}, "two"},
        {{"watch", "--interval", "5x"}, "\"5x\" is not a duration"},
        {{"watch", "--interval", "0s"}, "\"0s\" is not a duration"},
        {{"watch", "--interval", "99999999999h"}, "is not a duration"},
        {{"watch", detached.string()}, "HEAD is not on a branch in"},
        {{"status", "--bogus"}, "--bogus"},
        {{"status", plain.string()}, "is not inside a git worktree"},
        {{"frob"}, "\"frob\" is not a kiv command"},
        {{}, "subcommand"},
    };
    const std::string before[] = {state_of(worktree), state_of(detached), state_of(lonely)};
    for (const Case& c : cases) {
        SCOPED_TRACE(render_args(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("kiv: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(state_of(worktree), before[0]);
        EXPECT_EQ(state_of(detached), before[1]);
        EXPECT_EQ(state_of(lonely), before[2]);
        EXPECT_FALSE(fs::exists(settings));
    }
}

TEST_F(Kiv, HelpAndVersion) {
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("kiv ")) << version.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"pull", "--help"}, {"watch", "--help"}}) {
        const auto help = run(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(contains(help.out, "Usage:")) << help.out;
        EXPECT_EQ(help.err, "");
    }
}

// A watch started in the background, its output in files.
class Watch {
public:
    Watch(std::vector<std::string> argv, const fs::path& dir)
        : out_(dir / "watch.out"), err_(dir / "watch.err") {
        std::string line = "exec";
        for (const auto& a : argv) line += " '" + a + "'";
        line += " >'" + out_.string() + "' 2>'" + err_.string() + "'";
        auto p = kiv::detail::Process::spawn({"sh", "-c", line}, {});
        if (!p) throw std::runtime_error("cannot start the watch");
        process_.emplace(std::move(*p));
    }

    // Waits up to 60 s for `lines` lines of output (or the file `marker`).
    bool await(std::size_t lines, const fs::path& marker = {}) const {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (!marker.empty() ? fs::exists(marker) : line_count() >= lines) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void signal(int sig) const { ::kill(static_cast<pid_t>(process_->id()), sig); }

    int wait() {
        const auto status = process_->wait_exited();
        process_->reap();
        return status.value_or(-1);
    }

    [[nodiscard]] std::string out() const { return read_file(out_); }
    [[nodiscard]] std::string err() const { return read_file(err_); }

private:
    [[nodiscard]] std::size_t line_count() const {
        const std::string text = out();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path out_;
    fs::path err_;
    std::optional<kiv::detail::Process> process_;
};

TEST_F(Kiv, WatchPullsEveryIntervalAndStopsCleanlyOnSigterm) {
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    ASSERT_TRUE(watch.await(2)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    const std::string out = watch.out();
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_TRUE(contains(out, " up to date with origin/" + branch + "\n")) << out;
    EXPECT_EQ(watch.err(), "");
}

// A hook that holds the rebase long enough to signal the watch in the middle.
class KivSlowRebase : public Kiv {
protected:
    void SetUp() override {
        Kiv::SetUp();
        if (IsSkipped()) return;
        const fs::path hook = worktree / ".git" / "hooks" / "post-checkout";
        write_file(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\nsleep 2\ntouch '" +
                             done.string() + "'\n");
        fs::permissions(hook, fs::perms::owner_all);
        push_change("v2\n");
    }
    fs::path marker = tmp.path() / "rebase-started";
    fs::path done = tmp.path() / "hook-done";
};

TEST_F(KivSlowRebase, SigtermLetsThePullUnderWayFinish) {
    Watch watch(kiv({"watch"}), tmp.path());
    ASSERT_TRUE(watch.await(0, marker)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_TRUE(watch.out().ends_with(" 1 commit arrived from origin/" + branch + "\n")) << watch.out();
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

TEST_F(KivSlowRebase, ASecondSignalExitsAtOnce) {
    Watch watch(kiv({"watch"}), tmp.path());
    ASSERT_TRUE(watch.await(0, marker)) << watch.err();
    // Two kinds of signal, since two of one kind sent at once may arrive as one.
    watch.signal(SIGTERM);
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 130) << watch.err();
    EXPECT_EQ(watch.out(), "");
    // The rebase was left to end on its own; let it, before the folder goes.
    ASSERT_TRUE(watch.await(0, done));
    for (auto end = std::chrono::steady_clock::now() + 2s;
         fs::exists(worktree / ".git" / "rebase-merge") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
}

TEST_F(Kiv, AKilledKivTakesItsGitWithItAndTheNextPullTakesUp) {
    push_change("v2\n");
    // The fetch waits on origin for a minute; kiv is killed during it.
    const fs::path started = tmp.path() / "upload-pack-started";
    const fs::path script = tmp.path() / "upload-pack.sh";
    write_file(script, "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 60\nexec git-upload-pack \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    git_ok(worktree, {"config", "remote.origin.uploadpack", script.string()});
    Watch pull(kiv({"pull"}), tmp.path());
    ASSERT_TRUE(pull.await(0, started)) << pull.err();
    pull.signal(SIGKILL);
    EXPECT_EQ(pull.wait(), 128 + SIGKILL);

    const auto folders = kiv::detail::repository_folders(
        *kiv::detail::locate_git_dirs(worktree), worktree);
    bool gone = false;
    for (auto end = std::chrono::steady_clock::now() + 3s; !gone && std::chrono::steady_clock::now() < end;) {
        gone = !kiv::detail::other_git_at_work(folders);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "kiv's git went on without kiv";

    git_ok(worktree, {"config", "--unset", "remote.origin.uploadpack"});
    const auto next = run({"pull"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "1 commit arrived from origin/" + branch + "\n");
}

}  // namespace
