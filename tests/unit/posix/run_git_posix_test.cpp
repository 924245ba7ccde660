// run_git on POSIX: process groups and sessions, signals, descriptors and
// zombies, and real git's lock files at a time limit.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/process_ended_posix.hpp"
#include "common/test_support.hpp"
#include "unit/run_git_test.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::run_git;
using namespace kiv::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

bool has_unreaped_child() {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != 0;
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (kiv::test::process_ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return kiv::test::process_ended(pid);
}

pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// A fake git that leaves a helper holding its pipes for 20 s: in git's own
// process group, or (`own_session`) in a session of its own.
class HelperHoldingPipes {
public:
    explicit HelperHoldingPipes(bool own_session)
        : child_(own_session ? "FAKE_GIT_SETSID_MS" : "FAKE_GIT_GRANDCHILD_MS", "20000"),
          file_("FAKE_GIT_PIDFILE", (fake_.dir() / "pid").string()) {}
    // With no pid file (the fake never got that far) there is nothing to end,
    // and kill(0) would end this whole process group.
    ~HelperHoldingPipes() {
        if (pid() > 0) ::kill(pid(), SIGKILL);
    }
    HelperHoldingPipes(const HelperHoldingPipes&) = delete;
    HelperHoldingPipes& operator=(const HelperHoldingPipes&) = delete;
    [[nodiscard]] pid_t pid() const { return read_pid(fake_.dir() / "pid"); }

private:
    FakeGitOnPath fake_;
    ScopedEnv child_;
    ScopedEnv file_;
};

// The table of outcomes every platform shares is in run_git_test.cpp; only
// POSIX has a git ended by a signal.
TEST(RunGit, AGitEndedByASignalIsNotAnExitCode) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "discarded");
    const ScopedEnv err("FAKE_GIT_STDERR", "dying\n");
    const ScopedEnv kill("FAKE_GIT_KILL_SELF", "9");
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), nonzero("dying\n", 0, SIGKILL));
}

// A person's --exec line reaches /bin/sh as typed, with kiv's variables on
// top of the environment; a failure carries the shell's standard error.
TEST(RunShellCommand, TheShellReadsTheLineAsTyped) {
    const kiv::GitEnvironment env{{"KIV_TEST_WORD", "tic"}};
    EXPECT_EQ(kiv::run_shell_command(R"(echo "$KIV_TEST_WORD" 'a  b' | tr a A)", 10s, env),
              GitResult("tic A  b"));
    EXPECT_EQ(kiv::run_shell_command("echo oops >&2; exit 3", 10s), nonzero("oops\n", 3));
}

TEST(RunGit, PassesEachArgumentUnchanged) {
    const FakeGitOnPath fake;
    const auto log = fake.log();
    const std::vector<std::string> args = {"-C", "/a b/\xFF", "fetch", "origin", "$(touch x)"};
    ASSERT_TRUE(run_git(args, std::nullopt, 10s));
    EXPECT_EQ(kiv::test::read_file(log), "-C\t/a b/\xFF\tfetch\torigin\t$(touch x)\n");
}

TEST(RunGit, TimeLimitKillsGitAndReportsTimeout) {
    const FakeGitOnPath fake;
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    // A git that cannot act on the request to end must not hold the call either.
    for (const char* refusal : {"FAKE_GIT_IGNORE_TERM", "FAKE_GIT_BLOCK_TERM"}) {
        SCOPED_TRACE(refusal);
        const ScopedEnv refuse(refusal, "1");
        const auto start = Clock::now();
        const auto r = run_git(no_args, std::nullopt, 200ms);
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
    }
}

TEST(RunGit, TimeoutLetsGitCleanUpBeforeKillingIt) {
    // The fake's handler stands in for git removing its lock files: it takes
    // a while, then leaves a marker. A SIGKILL first would leave no marker.
    const FakeGitOnPath fake;
    const fs::path marker = fake.dir() / "terminated";
    const ScopedEnv term("FAKE_GIT_TERM_MARKER", marker.string());
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    const auto r = run_git(no_args, std::nullopt, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
    EXPECT_TRUE(fs::exists(marker));
}

TEST(RunGit, TimeoutKillsHelpersHoldingThePipes) {
    for (const bool helper_ignores_term : {false, true}) {
        SCOPED_TRACE(helper_ignores_term ? "helper ignores SIGTERM" : "helper ends on SIGTERM");
        const ScopedEnv ignore("FAKE_GIT_HELPER_IGNORE_TERM",
                               helper_ignores_term ? std::optional<std::string>("1") : std::nullopt);
        const HelperHoldingPipes helper(false);
        const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
        const auto start = Clock::now();
        const auto r = run_git(no_args, std::nullopt, 200ms);
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
        EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
    }
}

// A limit on silence ends git as a time limit does: its whole group, a
// helper that holds the pipes and ignores SIGTERM among it.
TEST(RunGit, ASilentGitIsEndedWithItsHelpers) {
    const ScopedEnv ignore("FAKE_GIT_HELPER_IGNORE_TERM", "1");
    const HelperHoldingPipes helper(false);
    const ScopedEnv trickle("FAKE_GIT_TRICKLE_MS", "400");
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    const auto start = Clock::now();
    const auto r = kiv::run_git_output(no_args, std::nullopt, 500ms, {}, {.limit_on_silence = true});
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
    EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
}

TEST(RunGit, TimeoutLeavesNoLockFileBehind) {
    if (!kiv::test::git_available()) GTEST_SKIP() << "git is not available";
    const kiv::test::TempDir dir;
    const fs::path repo = dir.path() / "repo";
    kiv::test::git_ok(dir.path(), {"init", "-q", repo.string()});
    kiv::test::commit_file(repo, "f.txt", "one\n", "one");
    kiv::test::write_file(repo / "f.txt", "two\n");
    // `commit -a` holds the index lock while the editor runs, and this editor
    // outlasts the limit.
    const std::vector<std::string> args = {
        "-C", repo.string(), "-c", "user.name=kiv-test",
        "-c", "user.email=" + std::string(kiv::test::test_email), "commit", "-a"};
    const auto r = run_git(args, std::nullopt, 1s, {{"GIT_EDITOR", "sleep 20; :"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
    EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
}

TEST(RunGit, StartsGitInASessionOfItsOwn) {
    // Leading a new session, git has no controlling terminal: nothing it starts
    // can wait on one for an answer.
    const FakeGitOnPath fake;
    const fs::path file = fake.dir() / "session";
    const ScopedEnv session("FAKE_GIT_SESSION_FILE", file.string());
    ASSERT_TRUE(run_git(no_args, std::nullopt, 10s));
    std::istringstream in(read_file(file));
    pid_t pid = 0;
    pid_t sid = 0;
    in >> pid >> sid;
    EXPECT_EQ(sid, pid);
    EXPECT_NE(sid, ::getsid(0));
}

TEST(RunGit, GitKilledFromOutsideTakesItsHelpersWithIt) {
    const HelperHoldingPipes helper(false);
    const ScopedEnv kill_self("FAKE_GIT_KILL_SELF", "9");
    const auto r = run_git(no_args, std::nullopt, 30s);
    ASSERT_FALSE(r);
    const auto* nz = std::get_if<GitRunError::Nonzero>(&r.error().kind);
    ASSERT_NE(nz, nullptr);
    EXPECT_EQ(nz->signal, 9);
    EXPECT_TRUE(dies_within(helper.pid(), 2000ms));
}

TEST(RunGit, GitEndsWithItsCallerHoweverTheCallerEnds) {
    // A caller killed outright (SIGKILL, a logout) cannot end its git; the git
    // must not go on without it.
    const FakeGitOnPath fake;
    const fs::path file = fake.dir() / "session";
    const ScopedEnv session("FAKE_GIT_SESSION_FILE", file.string());
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "30000");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        (void)run_git(no_args, std::nullopt, 60s);
        ::_exit(0);
    }
    const auto deadline = Clock::now() + 10s;
    while (read_file(file).empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const pid_t git = read_pid(file);
    ASSERT_GT(git, 0);
    ::kill(caller, SIGKILL);
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(dies_within(git, 2000ms));
    ::kill(git, SIGKILL);
}

TEST(RunGit, ProcessOutsideTheGroupCannotHoldTheCall) {
    const HelperHoldingPipes helper(true);
    const ScopedEnv out("FAKE_GIT_STDOUT", "done\n");
    const auto start = Clock::now();
    const auto r = run_git(no_args, std::nullopt, 30s);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r, GitResult("done"));
}

TEST(RunGit, TimeoutWinsOverExitZeroWhenTheLimitPassesFirst) {
    // git exits 0 at once, but a helper holds the pipes past the limit: the
    // watchdog fires during the wait, and its flag decides the result.
    const HelperHoldingPipes helper(true);
    const auto r = run_git(no_args, std::nullopt, 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitRunError{GitRunError::Timeout{}});
}

TEST(RunGit, TerminateRunningGitsEndsEveryRunUnderWayWithItsHelpers) {
    // Two runs with a long limit, each git holding on for 20 s with a helper
    // in its group that holds the pipes.
    const HelperHoldingPipes helper(false);
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "20000");
    std::array<std::optional<GitResult>, 2> results;
    std::atomic<std::size_t> returned{0};
    std::vector<std::thread> runs;
    for (auto& result : results) {
        runs.emplace_back([&result, &returned] {
            result = run_git(no_args, std::nullopt, 60s);
            ++returned;
        });
    }
    const auto deadline = Clock::now() + 10s;
    // The helper seen before the request: the other run's fake may write
    // its own pid over it later.
    pid_t seen = 0;
    while ((seen = helper.pid()) <= 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // A run lists its git a moment after starting it, and a pid file can show
    // before that (or before the other run has started): the request is made
    // again until every run has returned, timed from the first.
    const auto start = Clock::now();
    while (returned < results.size() && Clock::now() < deadline) {
        kiv::terminate_running_gits();
        std::this_thread::sleep_for(50ms);
    }
    for (auto& run : runs) run.join();
    EXPECT_LT(Clock::now() - start, 5s);
    for (const auto& result : results)
        EXPECT_EQ(result, GitResult(std::unexpected(GitRunError{GitRunError::Timeout{}})));
    ASSERT_GT(seen, 0);
    EXPECT_TRUE(dies_within(seen, 2000ms));
    if (const pid_t last = helper.pid(); last > 0) {
        EXPECT_TRUE(dies_within(last, 2000ms));
    }
}

TEST(RunGit, RepositoryVariablesOfTheCallerDoNotRedirectGit) {
    if (!kiv::test::git_available()) GTEST_SKIP() << "git is not available";
    const kiv::test::TempDir dir;
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    for (const fs::path& repo : {a, b}) {
        kiv::test::git_ok(dir.path(), {"init", "-q", repo.string()});
        kiv::test::commit_file(repo, repo.filename().string() + ".txt", "x\n",
                               "commit in " + repo.filename().string());
    }
    kiv::test::commit_file(a, "a.txt", "y\n", "second commit in a");
    const std::string a_head = kiv::test::git_stdout(a, {"rev-parse", "HEAD"});
    const std::string b_head = kiv::test::git_stdout(b, {"rev-parse", "HEAD"});
    // A blob of a's with a replacement, and one that a hostile ref base names.
    const auto blob = [&](const char* text) {
        const fs::path file = dir.path() / "blob";
        kiv::test::write_file(file, text);
        return kiv::test::git_stdout(a, {"hash-object", "-w", file.string()});
    };
    const std::string original = blob("original\n");
    kiv::test::git_ok(a, {"replace", original, blob("replacement\n")});
    kiv::test::git_ok(a, {"update-ref", "refs/hostile/" + original, blob("hostile\n")});
    const fs::path config = dir.path() / "hostile.gitconfig";
    kiv::test::write_file(config, "[x]\n\ty = hostile\n");
    const fs::path shallow = dir.path() / "shallow";
    kiv::test::write_file(shallow, a_head + "\n");

    using Variables = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Variables variables;
        std::vector<std::string> args;
    };
    const std::vector<std::string> count = {"rev-list", "--count", "HEAD"};
    const std::vector<std::string> get_x_y = {"config", "--get", "x.y"};
    const Case cases[] = {
        {"GIT_DIR", {{"GIT_DIR", (b / ".git").string()}}, {"rev-parse", "--absolute-git-dir"}},
        {"GIT_WORK_TREE", {{"GIT_WORK_TREE", b.string()}}, {"rev-parse", "--show-toplevel"}},
        {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", (b / ".git" / "index").string()}}, {"ls-files"}},
        {"GIT_OBJECT_DIRECTORY",
         {{"GIT_OBJECT_DIRECTORY", (b / ".git" / "objects").string()}},
         {"log", "-1", "--format=%s"}},
        {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", (b / ".git").string()}}, {"log", "-1", "--format=%s"}},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
         {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", (b / ".git" / "objects").string()}},
         {"cat-file", "-t", b_head}},
        {"GIT_CONFIG", {{"GIT_CONFIG", config.string()}}, get_x_y},
        {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'x.y'='hostile'"}}, get_x_y},
        {"GIT_CONFIG_COUNT",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "x.y"}, {"GIT_CONFIG_VALUE_0", "hostile"}},
         get_x_y},
        {"GIT_GRAFT_FILE", {{"GIT_GRAFT_FILE", shallow.string()}}, count},
        {"GIT_SHALLOW_FILE", {{"GIT_SHALLOW_FILE", shallow.string()}}, count},
        {"GIT_NO_REPLACE_OBJECTS", {{"GIT_NO_REPLACE_OBJECTS", "1"}}, {"cat-file", "-p", original}},
        {"GIT_REPLACE_REF_BASE",
         {{"GIT_REPLACE_REF_BASE", "refs/hostile/"}},
         {"cat-file", "-p", original}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-C", a.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const GitResult expected = run_git(args, std::nullopt, 30s);
        const auto plain = kiv::test::git_output(a, c.args);
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : c.variables)
            set.push_back(std::make_unique<ScopedEnv>(name, value));
        // The variable does change what a git that inherits it sees.
        const auto unguarded = kiv::test::git_output(a, c.args);
        EXPECT_TRUE(unguarded.status != plain.status || unguarded.out != plain.out);
        EXPECT_EQ(run_git(args, std::nullopt, 30s), expected);
    }
}

TEST(RunGit, GitSeesNoneOfTheRepositoryLocalVariablesThatGitClearsForItsChildren) {
    kiv::test::expect_no_repository_local_variables("/elsewhere");
}

// The absolute folder of PATH that holds the git the tests run.
std::optional<fs::path> real_git_folder() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && dir.front() == '/' && ::access((dir + "/git").c_str(), X_OK) == 0)
            return fs::path(dir);
    return std::nullopt;
}

// Runs in `dir` for a scope, as kiv runs when started at a worktree's top.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    ~InFolder() { fs::current_path(before_); }

private:
    fs::path before_;
};

TEST(RunGit, NeverRunsAGitFoundThroughARelativeOrEmptyPathEntry) {
    if (!kiv::test::git_available()) GTEST_SKIP() << "git is not available";
    const auto real = real_git_folder();
    ASSERT_TRUE(real.has_value());
    const kiv::test::TempDir dir;
    const fs::path worktree = dir.path() / "worktree";
    kiv::test::git_ok(dir.path(), {"init", "-q", worktree.string()});
    const fs::path marker = dir.path() / "planted-git-ran";
    // What origin could deliver: an executable "git" tracked at the top, and
    // one in a folder that a relative PATH entry names.
    const std::string script = "#!/bin/sh\necho planted >'" + marker.string() + "'\necho planted\n";
    for (const fs::path& planted : {worktree / "git", worktree / "bin" / "git"}) {
        fs::create_directories(planted.parent_path());
        kiv::test::write_file(planted, script);
        fs::permissions(planted, fs::perms::owner_all);
    }
    const std::string top = kiv::test::git_stdout(worktree, {"rev-parse", "--show-toplevel"});
    const InFolder at_top(worktree);
    const std::string real_dir = real->string();
    const std::vector<std::string> show_top = {"rev-parse", "--show-toplevel"};
    const std::vector<std::string> show_top_of = {"-C", worktree.string(), "rev-parse",
                                                  "--show-toplevel"};
    const std::string paths[] = {
        ".:" + real_dir, ":" + real_dir, "bin:" + real_dir, "./bin:" + real_dir, "::" + real_dir,
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE("PATH=" + path);
        const ScopedEnv on_path("PATH", path);
        EXPECT_EQ(run_git(show_top, std::nullopt, 30s), GitResult(top));
        EXPECT_EQ(run_git(show_top_of, std::nullopt, 30s), GitResult(top));
        EXPECT_FALSE(fs::exists(marker));
    }
    // With no absolute entry at all there is no git to run, not the planted one.
    const ScopedEnv only_relative("PATH", ".:bin:");
    EXPECT_EQ(run_git(show_top, std::nullopt, 30s),
              GitResult(std::unexpected(GitRunError{GitRunError::SpawnFailed{}})));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RunGit, GitGetsTheCleanedEnvironmentPlusTheCallersVariables) {
    kiv::test::expect_cleaned_environment_plus_callers_variables({
        .repository_variables = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                 "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"},
        .elsewhere = "/elsewhere",
        .kept = "kept",
        .first_extra = "KIV_TEST_EXTRA",
        .last_extra = "last=wins",
    });
}

TEST(RunGit, ConcurrentRunsLeakNoDescriptorsOrZombies) {
    const FakeGitOnPath fake;
    const ScopedEnv out("FAKE_GIT_STDOUT", "ok\n");
    const std::size_t before = open_descriptors();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (run_git(no_args, std::nullopt, 30s) == GitResult("ok"))
                    ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 80);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(has_unreaped_child());
}

}  // namespace
