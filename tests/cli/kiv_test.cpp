// The kiv command as a person runs it: the built executable against real
// repositories in a temporary directory, with KIV_HOME in a temporary home.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/process_ended_posix.hpp"
#include "common/test_support.hpp"
#include "unit/posix/http_server.hpp"
#include "unit/real_git.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/watch_lock.hpp>
#include "sync/repo/git_dir.hpp"
#include <kiv/settings_store/settings_json.hpp>
#include <kiv/text/text.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::test::ProgramResult;
using kiv::test::read_file;
using kiv::test::run_program;
using kiv::test::write_file;
using namespace kiv::test;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}


// The repositories of the engine's tests, and the built kiv run from the
// worktree's folder; KIV_HOME, set for this process, is its home too.
class Kiv : public kiv::test::RealGit {
protected:
    std::vector<std::string> kiv(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        std::vector<std::string> argv{"/usr/bin/env", "-C", (cwd.empty() ? worktree : cwd).string(), KIV_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    ProgramResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        return run_program(kiv(args, cwd));
    }

    /// Counts, from now on, each time a fetch or a look of `repo` asks
    /// origin: a line in a file for every ask begun.
    void count_asks(const fs::path& repo) { before_origin_answers(repo, "echo >> '" + asks_.string() + "'"); }
    [[nodiscard]] std::size_t asks() const {
        const std::string text = read_file(asks_);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    /// Waits up to 60 s until origin has been asked `n` times in all.
    [[nodiscard]] bool await_asks(std::size_t n) const {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (asks() >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    fs::path home = tmp.path() / "home";

private:
    fs::path asks_ = tmp.path() / "asks";
};

// The cases both platforms share, on this platform's fixture.
using KivCommand = Kiv;
#include "cli/kiv_cases.hpp"

TEST_F(Kiv, FailedPullGivesAHintAndStatusShowsTheFailure) {
    // A local delete of a file the remote changed stops the rebase.
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("v2\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 3);  // waiting for the person
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kiv: error: the rebase onto origin/" + branch +
                                  " stopped on a conflict in 'seed.txt'\n    while replaying your commit "))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\nhint: the rebase stays in '" + worktree.string() + "' for you"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Rebasing (")) << r.err;

    // Every worktree on a line of its own.
    const auto status = run({"status"});
    EXPECT_EQ(status.status, 0);
    // Appended rather than built with "'" + ...: GCC 12 at -O3 warns of an
    // overlap in that form (-Wrestrict) that cannot happen.
    const std::string shown = std::string(1, '\'').append(worktree.string()).append(1, '\'');
    EXPECT_TRUE(status.out.starts_with(shown + ": waiting for you: a rebase stopped in " + shown +
                                       "; last pull: none yet\n"))
        << status.out;
    EXPECT_TRUE(status.out.ends_with("settings file: '" + settings.string() + "'\n")) << status.out;

    // One worktree in detail: git's words only with --verbose.
    const auto here = run({"status", worktree.string()});
    EXPECT_TRUE(contains(here.out, "state:         waiting for you: a rebase stopped in " + shown + "\n"))
        << here.out;
    EXPECT_TRUE(contains(here.out, "\nlast failure:  ")) << here.out;
    EXPECT_TRUE(contains(here.out, " ago): error: could not apply ") ||
                contains(here.out, " (now): error: could not apply "))
        << here.out;
    EXPECT_TRUE(contains(here.out, "(--verbose for git's own words)")) << here.out;
    EXPECT_FALSE(contains(here.out, "\\r")) << here.out;
    const auto verbose = run({"status", "--verbose", worktree.string()});
    EXPECT_FALSE(contains(verbose.out, "--verbose for")) << verbose.out;
    EXPECT_TRUE(contains(verbose.out, "Could not apply ")) << verbose.out;

    // For scripts: the stored record as it is, each worktree's beside it.
    const auto json = run({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    auto printed = nlohmann::ordered_json::parse(json.out);
    // As stored: the record under "sync", each worktree's under "worktrees",
    // with what only the worktree can tell beside it.
    EXPECT_EQ(printed["worktrees"][worktree.string()]["state"], "waiting");
    EXPECT_EQ(printed["worktrees"][worktree.string()]["watch"], nullptr);
    EXPECT_EQ(printed["worktrees"][worktree.string()]["set_aside"], nlohmann::ordered_json::array());
    EXPECT_EQ(printed["sync"], nlohmann::ordered_json::parse(read_file(settings))["sync"]);
}

// Under systemd, standard error is the journal's stream, which
// JOURNAL_STREAM names by device and inode: errors go there at error
// priority. The variable inherited with another stream (a terminal opened
// from a service) changes nothing.
TEST_F(Kiv, ErrorsCarryTheJournalsPriorityOnlyWhenStandardErrorIsTheJournal) {
    git_ok(worktree, {"remote", "set-url", "origin", (tmp.path() / "gone.git").string()});
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal" : "another stream");
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      std::string("JOURNAL_STREAM=") +
                                          (journal ? "$(stat -L -c %d:%i /proc/self/fd/2)" : "1:1") +
                                          " exec \"$@\"",
                                      "sh"};
        for (auto& a : kiv({"pull"})) argv.push_back(a);
        const auto r = run_program(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with(journal ? "<3>kiv: error: " : "kiv: error: ")) << r.err;
        // git's lines below the error are entries of their own, of its priority.
        EXPECT_EQ(contains(r.err, "\n<3>    fatal: "), journal) << r.err;
    }
}

// For scripts: the event names the entry the person's work is in, its
// files, what arrived, and the hints the text gives.
TEST_F(Kiv, TheJsonEventNamesWhatWasSetAsideAndWhatArrived) {
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    const auto r = run({"pull", "--json"});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto event = nlohmann::ordered_json::parse(r.out);
    // Markers wait for the person: a conflict, as the exit status says.
    EXPECT_EQ(event["outcome"], "conflict");
    EXPECT_EQ(event["commits_arrived"], 1);
    EXPECT_EQ(event["stash_entry"], "stash@{0}");
    EXPECT_EQ(event["stash_files"], nlohmann::ordered_json::array({"seed.txt"}));
    EXPECT_EQ(event["subjects"], nlohmann::ordered_json::array({"change"}));
    EXPECT_EQ(event["files"], nlohmann::ordered_json::array({"seed.txt"}));
    EXPECT_TRUE(contains(event["message"].get<std::string>(), "'kiv restore stash@{0}'")) << r.out;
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
    auto printed = nlohmann::ordered_json::parse(bad.out);
    EXPECT_EQ(printed["worktrees"], nlohmann::ordered_json::object());
    EXPECT_EQ(printed["sync"], kiv::sync_settings_to_json({}));
    EXPECT_TRUE(contains(bad.err, "unusable (not valid JSON); showing the defaults")) << bad.err;
    EXPECT_EQ(read_file(settings), "{oops");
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
        auto p = kiv::detail::Process::spawn({"/bin/sh", "-c", line}, {});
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
    [[nodiscard]] std::string pid() const { return std::to_string(process_->id()); }

    // Waits up to 60 s for `text` on standard error.
    bool await_said(std::string_view text) const {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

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

// A file the person changed that also arrived: the watch says so once and
// leaves it; once it is committed, the commits conflict, said once too, and
// the worktree still is as the person left it.
TEST_F(Kiv, AWatchLeavesWhatThePersonChangedThatAlsoArrived) {
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    write_file(worktree / "draft.txt", "a draft\n");
    count_asks(worktree);
    Watch watch(kiv({"watch", "--interval", "1s", "--settle", "1s"}), tmp.path());
    const auto told = [&](std::string_view words) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (contains(watch.err(), std::string(words))) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_TRUE(told("waiting for you: your uncommitted changes to 'seed.txt' and origin's touch the same lines"))
        << watch.err();
    git_ok(worktree, {"commit", "-q", "-am", "my edit"});
    ASSERT_TRUE(told("waiting for you: your commit '")) << watch.err();
    ASSERT_TRUE(await_asks(asks() + 2)) << watch.err();  // ticks that must say nothing more
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    const std::string err = watch.err();
    std::size_t waits = 0;
    for (std::size_t at = err.find("waiting for you:"); at != std::string::npos; at = err.find("waiting for you:", at + 1))
        ++waits;
    EXPECT_EQ(waits, 2u) << err;  // each said once, however many ticks
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "my edit\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "a draft\n");
    EXPECT_FALSE(fs::exists(worktree / ".git" / "rebase-merge"));
}

TEST_F(Kiv, WatchPullsWhatArrivesAndStopsCleanlyOnSigterm) {
    Watch watch(kiv({"watch", "--interval", "1s", "--settle", "1s"}), tmp.path());
    for (const char* content : {"v2\n", "v3\n"}) {
        const std::string before = watch.out();
        push_change(content);
        ASSERT_TRUE(watch.await(static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1))
            << watch.err();
    }
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    const std::string out = watch.out();
    // Each arrival is said, with its subject and file; the idle ticks say nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
    EXPECT_TRUE(contains(out, " 1 commit arrived from origin/" + branch + "\n")) << out;
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v3\n");
    EXPECT_EQ(watch.err(), "");
}

// A watch left ticking every second until it has asked origin four times,
// every git it runs going through a logging stand-in for the real one.
struct IdleWatch {
    int status = -1;
    std::string log, out, err;
};

IdleWatch watch_idly(const std::vector<std::string>& argv, const fs::path& dir) {
    const ScopedEnv real("FAKE_GIT_REAL", real_git().string());
    const FakeGitOnPath fake;
    Watch watch(argv, dir);
    // The fourth ask begun: three ticks have run whole.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         count_of(read_file(fake.log()), "\tls-remote") < 4 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    watch.signal(SIGTERM);
    IdleWatch w;
    w.status = watch.wait();
    w.log = read_file(fake.log());
    w.out = watch.out();
    w.err = watch.err();
    return w;
}

TEST_F(Kiv, AnIdleWatchTouchesNothing) {
    write_file(worktree / "seed.txt", "being edited\n");
    write_file(worktree / "draft.txt", "not added yet\n");
    const IdleWatch watch = watch_idly(kiv({"watch", "--interval", "1s"}), tmp.path());
    EXPECT_EQ(watch.status, 0);
    const std::string& log = watch.log;
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 3) << log;
    // The one look at the stash is at start, to name work set aside earlier.
    EXPECT_EQ(count_of(log, "\tstash\tlist"), 1u) << log;
    for (const char* word : {"\tstash\tpush", "\tstash\tapply", "\tstash\tpop", "\tfetch", "\trebase", "\tmerge\t",
                             "\treset"})
        EXPECT_FALSE(contains(log, word)) << word << " in\n" << log;
    EXPECT_EQ(read_file(worktree / "seed.txt"), "being edited\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "not added yet\n");
    EXPECT_EQ(watch.out, "");
    EXPECT_EQ(watch.err, "");
}

// After a pull that replayed commits of the branch's own, the branch is
// ahead of origin: each idle tick still asks origin alone.
TEST_F(Kiv, AnIdleTickOnABranchWithCommitsOfItsOwnIsOneGit) {
    commit_file(worktree, "local.txt", "local\n", "local work");
    push_change("v2\n");
    ASSERT_EQ(run({"pull"}).status, 0);
    const IdleWatch watch = watch_idly(kiv({"watch", "--interval", "1s"}), tmp.path());
    EXPECT_EQ(watch.status, 0);
    const std::string& log = watch.log;
    std::size_t asks = 0, others = 0;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (contains(line, "\tls-remote")) ++asks;
        else if (!contains(line, "\tconfig") && !contains(line, "\tstash\tlist")) ++others;
    }
    EXPECT_GE(asks, 3u) << log;
    EXPECT_EQ(others, 0u) << log;
}

TEST_F(Kiv, OneWatchAWorktreeAndStatusSaysWhetherItRuns) {
    Watch watch(kiv({"watch", "--interval", "1h"}), tmp.path());
    const fs::path lock_file = worktree / ".git" / "kiv-watch";
    for (auto end = std::chrono::steady_clock::now() + 60s;
         read_file(lock_file) != watch.pid() + "\n" && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    // A second one, from a subfolder, refuses and names the first.
    fs::create_directories(worktree / "sub");
    const auto second = run({"watch"}, worktree / "sub");
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(contains(second.err, "kiv: error: kiv watch already runs on '" + worktree.string() + "' (process " +
                                         watch.pid() + ")\n"))
        << second.err;
    const auto watched = run({"status", worktree.string()});
    EXPECT_TRUE(contains(watched.out, "\nwatch:         kiv watch runs on it (process " + watch.pid() + ")\n"))
        << watched.out;
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    // With no watch, nothing looks until the person asks.
    const auto alone = run({"status", worktree.string()});
    EXPECT_TRUE(contains(alone.out, "\nnext attempt:  when you run 'kiv pull' or start 'kiv watch'\n"
                                    "watch:         none runs on it\n"))
        << alone.out;
}

// A bisect, or a tag checked out: the watch waits for a branch, where exit
// 2 would stop a login service for good.
TEST_F(Kiv, AWatchStartedOnADetachedHeadWaitsForABranch) {
    git_ok(worktree, {"checkout", "-q", "--detach"});
    push_change("v2\n");
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    ASSERT_TRUE(watch.await_said("waiting for you: no branch is checked out in '" + worktree.string() + "'"))
        << watch.err();
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "seed\n");
    git_ok(worktree, {"checkout", "-q", branch});
    ASSERT_TRUE(watch.await(1)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

// A file that also arrived is saved again and again while kiv pull waits
// for a quiet moment: kiv pull gives up and says so in its own words, not
// with the watch's advice to run kiv pull.
TEST_F(Kiv, APullOnAFileThatNeverGoesQuietSaysToRunItAgainOnceItIs) {
    push_change("v2\n");
    std::atomic<bool> done{false};
    std::thread editor([&] {
        // The person's editor, saving every tenth of a second.
        for (int save = 0; !done; ++save) {
            write_file(worktree / "seed.txt", "save " + std::to_string(save) + "\n");
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto r = run({"pull"});
    done = true;
    editor.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "'seed.txt' was saved again and again while kiv pull waited for a quiet moment"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "'kiv pull' merges them now")) << r.err;
    EXPECT_TRUE(read_file(worktree / "seed.txt").starts_with("save ")) << read_file(worktree / "seed.txt");
}

// A settings file that cannot be written (here a folder has its name): the
// pull stands, and the person is told once that nothing was recorded.
TEST_F(Kiv, ARecordThatCannotBeWrittenIsSaidAndThePullStands) {
    fs::create_directories(settings);
    push_change("v2\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("1 commit arrived from origin/" + branch + "\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("kiv: warning: nothing is recorded for 'kiv status' or the watch's retries: '" +
                                  settings.string() + "': "))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

// A first look that found nothing new is a pull that went through: status
// says when, not "none yet"; later idle looks write nothing.
TEST_F(Kiv, AFirstLookThatFoundNothingIsTheLastPull) {
    ASSERT_EQ(run({"pull"}).status, 0);
    const auto shown = run({"status", worktree.string()});
    EXPECT_TRUE(contains(shown.out, "last pull:     ")) << shown.out;
    EXPECT_FALSE(contains(shown.out, "none yet")) << shown.out;
    const std::string before = read_file(settings);
    ASSERT_EQ(run({"pull"}).status, 0);
    EXPECT_EQ(read_file(settings), before);
}

// kiv status advises git's commands for a rebase only while one stands:
// once the person aborted it, the record still waits, but nothing is under
// way to continue.
TEST_F(Kiv, StatusAdvisesContinuingARebaseOnlyWhileOneStands) {
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("v2\n");
    ASSERT_EQ(run({"pull"}).status, 3);
    const auto stopped = run({"status", worktree.string()});
    EXPECT_TRUE(contains(stopped.out, "what now:      finish the rebase, or stop it ('git rebase --continue' or"
                                      " 'git rebase --abort'); kiv pulls again"))
        << stopped.out;
    git_ok(worktree, {"rebase", "--abort"});
    const auto aborted = run({"status", worktree.string()});
    EXPECT_TRUE(contains(aborted.out, "what now:      no rebase is under way now; kiv pulls again")) << aborted.out;
    EXPECT_FALSE(contains(aborted.out, "--continue")) << aborted.out;
}

TEST_F(Kiv, AStoppedConflictMakesTheWatchWaitUntilOriginMoves) {
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("v2\n");
    ASSERT_EQ(run({"pull"}).status, 3);
    const std::string stash = git_stdout(worktree, {"stash", "list"});
    count_asks(worktree);
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    ASSERT_TRUE(watch.await_said("waiting for you: a rebase stopped in")) << watch.err();
    ASSERT_TRUE(await_asks(asks() + 2)) << watch.err();  // ticks that must leave the rebase alone
    EXPECT_TRUE(fs::exists(worktree / ".git" / "rebase-merge"));
    const auto waiting = kiv::load_sync_settings();
    EXPECT_EQ(waiting.recovered_aborts, 0u);
    EXPECT_EQ(waiting.consecutive_failures, 1u);
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), stash);
    const std::string said = watch.err();
    const auto once = said.find("waiting for you: a rebase stopped in");
    ASSERT_NE(once, std::string::npos) << said;
    EXPECT_EQ(said.find("waiting for you", once + 1), std::string::npos) << said;  // said once
    EXPECT_TRUE(contains(said, "hint: finish it with 'git rebase --continue'")) << said;
    EXPECT_TRUE(contains(said, "when origin moves on, or when you run 'kiv pull'")) << said;

    push_change("v3\n");  // origin moves on: the watch takes the rebase up
    for (auto end = std::chrono::steady_clock::now() + 20s;
         kiv::load_sync_settings().recovered_aborts == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, 1u);
}

TEST_F(Kiv, AFailingWorktreeDoesNotHoldBackAnother) {
    const fs::path broken = tmp.path() / "broken";
    clone_repo(remote, broken);
    git_ok(broken, {"remote", "set-url", "origin", (tmp.path() / "gone.git").string()});
    EXPECT_EQ(run({"pull"}, broken).status, 1);  // it now waits a minute before its next try
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    push_change("v2\n");
    ASSERT_TRUE(watch.await(1)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

// A second worktree of a second origin, beside the fixture's.
struct Second {
    fs::path remote, seeder, worktree;
    std::string branch;
};

Second second_worktree(const fs::path& in) {
    Second s{in / "other.git", in / "other-seeder", in / "other", ""};
    s.branch = kiv::test::seed_remote(s.remote, s.seeder, s.worktree);
    return s;
}

// One watch of two worktrees, each of its own origin: the one whose origin
// went away fails and backs off, said with its name, while the other keeps
// pulling at its interval; a second watch of either is refused.
TEST_F(Kiv, OneWatchOfTwoWorktreesKeepsEachInStepWhileTheOtherFails) {
    const Second other = second_worktree(tmp.path());
    Watch watch(kiv({"watch", "--interval", "1s", worktree.string(), other.worktree.string()}, tmp.path()),
                tmp.path());
    ASSERT_TRUE(eventually([&] { return read_file(other.worktree / ".git" / "kiv-watch") == watch.pid() + "\n"; }, 60s));
    const auto again = run({"watch", "--interval", "1s"}, other.worktree);
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(contains(again.err, "kiv watch already runs on '" + other.worktree.string() + "' (process " +
                                        watch.pid() + ")"))
        << again.err;

    kiv::test::push_seed_change(other.seeder, other.branch, "other v2\n");
    EXPECT_TRUE(eventually([&] { return read_normalized(other.worktree / "seed.txt") == "other v2\n"; }, 60s));
    fs::remove_all(other.remote);
    EXPECT_TRUE(watch.await_said("other: kiv: error: ")) << watch.err();
    push_change("v2\n");
    EXPECT_TRUE(eventually([&] { return read_normalized(worktree / "seed.txt") == "v2\n"; }, 60s)) << watch.err();
    push_change("v3\n");
    EXPECT_TRUE(eventually([&] { return read_normalized(worktree / "seed.txt") == "v3\n"; }, 60s)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    // Each line is whole and names its worktree.
    EXPECT_TRUE(contains(watch.out(), "worktree: ")) << watch.out();
    EXPECT_TRUE(contains(watch.out(), "other: ")) << watch.out();
    for (const std::string& text : {watch.out(), watch.err()}) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (contains(line, "kiv: error: ") || contains(line, "pulled")) {
                EXPECT_TRUE(contains(line, "worktree: ") != contains(line, "other: ")) << line;
            }
    }
}

// kiv add keeps each worktree once, by its top; a watch outside any
// worktree keeps every one added in step, takes up the list again on
// SIGHUP, and lets go of one removed.
TEST_F(Kiv, AWatchOfAllKeepsTheAddedWorktreesInStepAsTheListChanges) {
    const Second other = second_worktree(tmp.path());
    fs::create_directories(worktree / "sub");
    EXPECT_EQ(run({"add"}, worktree / "sub").status, 0);
    const auto twice = run({"add", worktree.string()}, tmp.path());
    EXPECT_EQ(twice.status, 0);
    EXPECT_TRUE(contains(twice.out, "already added: '" + worktree.string() + "'")) << twice.out;
    EXPECT_EQ(run({"add", other.worktree.string()}, tmp.path()).status, 0);
    EXPECT_EQ(run({"add", (tmp.path() / "home").string()}, tmp.path()).status, 2);
    EXPECT_EQ(kiv::load_added_worktrees(), (std::vector<fs::path>{worktree, other.worktree}));
    EXPECT_EQ(run({"watch", "--all", worktree.string()}, tmp.path()).status, 2);

    Watch watch(kiv({"watch", "--interval", "1s"}, tmp.path()), tmp.path());
    const auto watched_by_it = [&](const fs::path& top) {
        return read_file(top / ".git" / "kiv-watch") == watch.pid() + "\n";
    };
    ASSERT_TRUE(eventually([&] { return watched_by_it(worktree) && watched_by_it(other.worktree); }, 60s))
        << watch.err();
    EXPECT_EQ(run({"watch"}, worktree).status, 2);
    push_change("v2\n");
    kiv::test::push_seed_change(other.seeder, other.branch, "other v2\n");
    EXPECT_TRUE(eventually([&] { return read_normalized(worktree / "seed.txt") == "v2\n"; }, 60s)) << watch.err();
    EXPECT_TRUE(eventually([&] { return read_normalized(other.worktree / "seed.txt") == "other v2\n"; }, 60s));

    const auto removed = run({"remove", other.worktree.string()}, tmp.path());
    EXPECT_EQ(removed.status, 0);
    EXPECT_TRUE(contains(removed.out, "removed '" + other.worktree.string() + "'")) << removed.out;
    watch.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return !kiv::running_watch(other.worktree); }, 60s));
    EXPECT_TRUE(kiv::running_watch(worktree).has_value());
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(kiv::load_added_worktrees(), std::vector<fs::path>{worktree});
}

// A watch backing off from an origin it could not reach looks again as soon
// as a pull of the person's went through, not once its five minutes are out.
TEST_F(Kiv, APullOfThePersonsEndsTheWatchsBackOff) {
    if (!fs::exists(fs::path(git_stdout(worktree, {"--exec-path"})) / "git-remote-http"))
        GTEST_SKIP() << "git has no HTTP transport";
    const std::string origin = git_stdout(worktree, {"remote", "get-url", "origin"});
    // Nothing listens on port 1 of the loopback: the connection is refused.
    git_ok(worktree, {"remote", "set-url", "origin", "http://127.0.0.1:1/none.git"});
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    const auto failures = [&] {
        const auto records = kiv::load_worktree_records();
        return records.empty() ? 0u : records.begin()->second.consecutive_failures;
    };
    ASSERT_TRUE(eventually([&] { return failures() >= 1; }, 60s)) << watch.err();
    watch.signal(SIGHUP);
    // Two failures in a row: the next try is five minutes away.
    ASSERT_TRUE(eventually([&] { return failures() >= 2; }, 60s)) << watch.err();
    git_ok(worktree, {"remote", "set-url", "origin", origin});
    push_change("v2\n");
    ASSERT_EQ(run({"pull"}).status, 0);
    count_asks(worktree);
    EXPECT_TRUE(await_asks(1)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
}

// kiv status --json DIR is that worktree alone, named, without kiv's
// bookkeeping; without DIR, every record as stored.
TEST_F(Kiv, StatusAsJsonOfADirIsThatWorktreeAlone) {
    const Second other = second_worktree(tmp.path());
    ASSERT_EQ(run({"pull"}).status, 0);
    ASSERT_EQ(run({"pull"}, other.worktree).status, 0);
    const auto one = run({"status", "--json", other.worktree.string()});
    ASSERT_EQ(one.status, 0) << one.err;
    const auto shown = nlohmann::ordered_json::parse(one.out);
    EXPECT_EQ(shown["worktree"], other.worktree.string());
    EXPECT_EQ(shown["state"], "ok");
    EXPECT_TRUE(shown["last_success_ts"].is_string()) << one.out;
    EXPECT_TRUE(shown["watch"].is_null()) << one.out;
    for (const char* internal : {"sync", "worktrees", "waiting_tip"}) EXPECT_FALSE(shown.contains(internal)) << internal;
    const auto all = nlohmann::ordered_json::parse(run({"status", "--json"}).out);
    EXPECT_EQ(all["worktrees"].size(), 2u);
}

// kiv pull at a terminal, an origin that asks for a password and a prompt
// program of the person's that waits for them: the program is never
// started, and the pull fails at once, saying origin wants credentials,
// where it used to wait 30 s and then blame the network.
TEST_F(Kiv, APullAtATerminalStartsNoPromptProgram) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) here to give the pull a terminal";
    if (!fs::exists(fs::path(git_stdout(worktree, {"--exec-path"})) / "git-remote-http"))
        GTEST_SKIP() << "git has no HTTP transport";
    const ScopedEnv p1("http_proxy", std::nullopt), p2("HTTP_PROXY", std::nullopt),
        p3("all_proxy", std::nullopt), p4("ALL_PROXY", std::nullopt);
    const HttpServer asks("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    git_ok(worktree, {"remote", "set-url", "origin", asks.url()});
    const fs::path started = tmp.path() / "prompt-started";
    const fs::path prompt = tmp.path() / "prompt";
    write_file(prompt, "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 30\necho secret\n");
    fs::permissions(prompt, fs::perms::owner_all);
    git_ok(worktree, {"config", "core.askPass", prompt.string()});
    std::string line;
    for (const auto& a : kiv({"pull"})) line += " '" + a + "'";
    // script(1) runs the pull on a terminal of its own, its output and
    // errors both on that terminal.
    const auto r = run_program({"/usr/bin/script", "-qec", line, "/dev/null"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(started));
    EXPECT_TRUE(contains(r.out, "origin (" + asks.url() + ") asked for credentials, and kiv starts no prompt for them"))
        << r.out;
}

// The person's own fetch holds origin's branch when the watch fetches it:
// the watch says nothing, counts nothing, and looks again within seconds
// (its interval here is a day), pulling once the lock is gone.
TEST_F(Kiv, AWatchLooksAgainSoonWhenThePersonsFetchHoldsTheRef) {
    push_change("v2\n");
    const fs::path lock = worktree / ".git" / "refs" / "remotes" / "origin" / (branch + ".lock");
    write_file(lock, "");
    count_asks(worktree);
    Watch watch(kiv({"watch", "--interval", "1d"}), tmp.path());
    ASSERT_TRUE(await_asks(3)) << watch.err();  // the look after the fetch that collided
    fs::remove(lock);
    ASSERT_TRUE(watch.await(1)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(watch.err(), "");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
    EXPECT_EQ(kiv::load_sync_settings().consecutive_failures, 0u);
}

// The worktree a watch keeps is deleted: that is said once, and the watch
// keeps to the retry schedule, where it used to say it again at every tick.
TEST_F(Kiv, AWatchWhoseWorktreeWasDeletedSaysSoOnceAndBacksOff) {
    count_asks(worktree);
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    ASSERT_TRUE(await_asks(2)) << watch.err();  // ticks while it is there
    // Gone at once, as a person's delete of the folder is: a removal file by
    // file would race the watch's own files in the git directory.
    fs::rename(worktree, tmp.path() / "deleted");
    fs::remove_all(tmp.path() / "deleted");
    ASSERT_TRUE(watch.await_said("after 1 failure in a row, the next pull is at")) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(count_of(watch.err(), "kiv: error: "), 1u) << watch.err();
}

TEST_F(Kiv, ABranchOriginDoesNotHaveIsNothingToPull) {
    git_ok(worktree, {"checkout", "-q", "-b", "mine"});
    count_asks(worktree);
    Watch watch(kiv({"watch", "--interval", "1s"}), tmp.path());
    ASSERT_TRUE(watch.await_said("nothing to pull while on 'mine'")) << watch.err();
    ASSERT_TRUE(await_asks(asks() + 2)) << watch.err();  // ticks that must say nothing more
    const std::string said = watch.err();
    const auto once = said.find("nothing to pull while on 'mine'");
    ASSERT_NE(once, std::string::npos) << said;
    EXPECT_EQ(said.find("nothing to pull", once + 1), std::string::npos) << said;
    EXPECT_EQ(kiv::load_sync_settings().consecutive_failures, 0u);
    // Back on the branch origin has, the next tick pulls at once: no backing off.
    git_ok(worktree, {"checkout", "-q", branch});
    push_change("v2\n");
    ASSERT_TRUE(watch.await(1)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
}

// What a watch says of each kind of event, as lines a person reads and as
// JSON events, each from a watch of its own on a fresh clone: the fields
// each carries, and every line stamped in the order it was said.
TEST_F(Kiv, AWatchSaysEachEventInWordsAndAsJson) {
    if (!fs::exists(fs::path(git_stdout(worktree, {"--exec-path"})) / "git-remote-http"))
        GTEST_SKIP() << "git has no HTTP transport";
    // Only the loopback server may answer: no proxy from the environment.
    const ScopedEnv p1("http_proxy", std::nullopt), p2("HTTP_PROXY", std::nullopt),
        p3("all_proxy", std::nullopt), p4("ALL_PROXY", std::nullopt);
    const HttpServer asks("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    // A prompt program of the person's that would wait for them.
    const fs::path prompt = tmp.path() / "prompt";
    write_file(prompt, "#!/bin/sh\nsleep 20\necho secret\n");
    fs::permissions(prompt, fs::perms::owner_all);
    using Json = nlohmann::ordered_json;
    struct Case {
        std::string name;
        // Runs on each machine before origin moves on.
        std::function<void(const fs::path&)> before;
        std::string outcome;
        // Words the text says (stdout for an arrival, stderr otherwise).
        std::string said;
        std::function<void(const Json&, const fs::path&)> check;
    };
    const auto file_of = [](const std::string& name) { return name + ".md"; };
    const std::vector<Case> cases = {
        {"arrived", {}, "arrived", "1 commit arrived from origin/" + branch,
         [&](const Json& e, const fs::path&) {
             EXPECT_EQ(e["commits_arrived"], 1);
             EXPECT_EQ(e["subjects"], Json::array({"arrived, from the desk"}));
             EXPECT_EQ(e["files"], Json::array({"arrived.md"}));
             EXPECT_EQ(e["stash_entry"], nullptr);
             EXPECT_EQ(e["reason"], nullptr);
         }},
        {"waiting",
         [&](const fs::path& m) { write_file(m / file_of("waiting"), "the laptop's line\n"); },
         "waiting", "waiting for you: ",
         [&](const Json& e, const fs::path&) {
             EXPECT_TRUE(contains(e["reason"].get<std::string>(), "'waiting.md'")) << e;
             EXPECT_EQ(e["stash_entry"], nullptr);
             EXPECT_FALSE(e["hints"].empty());
         }},
        {"conflict",
         [&](const fs::path& m) { commit_file(m, file_of("conflict"), "the laptop's line\n", "on the laptop"); },
         "conflict", "waiting for you: your commit",
         [&](const Json& e, const fs::path&) {
             EXPECT_TRUE(contains(e["reason"].get<std::string>(), "on the laptop")) << e;
             EXPECT_EQ(e["stash_entry"], nullptr);
         }},
        {"set aside",
         // A rebase of a pull's, stopped on a conflict, and an edit made
         // while it stood: the watch takes the rebase up once origin moves
         // on, and keeps in an entry it names what the abort writes over;
         // the edit of a file the abort never writes stays where it is.
         [&](const fs::path& m) {
             commit_file(m, file_of("set aside"), "the laptop's line\n", "on the laptop");
             if (read_file(seeder / file_of("set aside")) != "the desk's line\n") {
                 commit_file(seeder, file_of("set aside"), "the desk's line\n", "on the desk");
                 git_ok(seeder, {"push", "-q", "origin", branch});
             }
             ASSERT_EQ(run({"pull"}, m).status, 3);
             write_file(m / "seed.txt", "edited while the rebase stood\n");
         },
         "conflict", "waiting for you: ",
         [&](const Json& e, const fs::path& m) {
             EXPECT_EQ(e["stash_entry"], "stash@{0}");
             // The file the rebase had left with markers.
             EXPECT_EQ(e["stash_files"], Json::array({"set aside.md"}));
             EXPECT_EQ(read_file(m / "seed.txt"), "edited while the rebase stood\n");
             EXPECT_TRUE(contains(e["hints"].dump(), "kiv restore stash@{0}")) << e;
         }},
        {"failed",
         [&](const fs::path& m) { git_ok(m, {"remote", "set-url", "origin", (tmp.path() / "gone.git").string()}); },
         "failed", "kiv: error: ",
         [&](const Json& e, const fs::path&) {
             EXPECT_NE(e["reason"], nullptr);
             EXPECT_EQ(e["stash_entry"], nullptr);
         }},
        {"credentials asked",
         [&](const fs::path& m) {
             git_ok(m, {"remote", "set-url", "origin", asks.url()});
             git_ok(m, {"config", "core.askPass", prompt.string()});
         },
         "failed", "asked for credentials, and kiv starts no prompt for them",
         [&](const Json& e, const fs::path&) {
             EXPECT_EQ(e["reason"], "origin (" + asks.url() + ") asked for credentials, and kiv starts no prompt"
                                   " for them");
         }},
        {"not recorded",
         [&](const fs::path&) {
             fs::remove(settings);
             fs::create_directories(settings);
         },
         "arrived",
         "1 commit arrived from origin/" + branch,
         [&](const Json& e, const fs::path&) { EXPECT_EQ(e["commits_arrived"], 1); }},
    };
    // "2026-12-18 03:40:36 ": the local date and time, then the line.
    const auto stamped = [](std::string_view line) {
        constexpr std::string_view form = "dddd-dd-dd dd:dd:dd ";
        if (line.size() <= form.size()) return false;
        for (std::size_t i = 0; i < form.size(); ++i)
            if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file this case is about is on both sides before it starts.
        commit_file(seeder, file_of(c.name), "the first line\n", "before " + c.name);
        git_ok(seeder, {"push", "-q", "origin", branch});
        const fs::path json_side = tmp.path() / (c.name + " json");
        const fs::path text_side = tmp.path() / (c.name + " text");
        for (const fs::path& m : {json_side, text_side}) clone_repo(remote, m);
        if (c.before)
            for (const fs::path& m : {json_side, text_side}) c.before(m);
        // Origin moves on with a change of the case's file.
        commit_file(seeder, file_of(c.name), "the desk's later line\n",
                    c.name == "arrived" ? "arrived, from the desk" : "later, from the desk");
        git_ok(seeder, {"push", "-q", "origin", branch});
        fs::create_directories(tmp.path() / "out" / c.name / "json");
        fs::create_directories(tmp.path() / "out" / c.name / "text");
        Watch as_json(kiv({"watch", "--json", "--interval", "1s", "--settle", "1s"}, json_side),
                      tmp.path() / "out" / c.name / "json");
        Watch as_text(kiv({"watch", "--interval", "1s", "--settle", "1s"}, text_side),
                      tmp.path() / "out" / c.name / "text");
        const bool json_told = as_json.await(1);
        bool text_told = false;
        for (auto end = std::chrono::steady_clock::now() + 60s; !text_told && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            text_told = contains(as_text.out() + as_text.err(), c.said);
        as_json.signal(SIGTERM);
        as_text.signal(SIGTERM);
        EXPECT_EQ(as_json.wait(), 0) << as_json.err();
        EXPECT_EQ(as_text.wait(), 0) << as_text.err();
        ASSERT_TRUE(json_told) << as_json.err();
        EXPECT_TRUE(text_told) << as_text.out() << as_text.err();

        // Each JSON event has every member, in order of time.
        std::string last_time;
        std::istringstream events(as_json.out());
        std::optional<Json> first;
        for (std::string line; std::getline(events, line);) {
            const Json e = Json::parse(line);
            std::vector<std::string> members;
            for (const auto& [key, value] : e.items()) members.push_back(key);
            EXPECT_EQ(members, (std::vector<std::string>{"time", "worktree", "branch", "outcome", "commits_arrived",
                                                         "stash_entry", "stash_files", "subjects", "files", "hints",
                                                         "reason", "message", "commit"}));
            EXPECT_GE(e["time"].get<std::string>(), last_time);
            last_time = e["time"].get<std::string>();
            if (!first) first = e;
        }
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["outcome"], c.outcome) << *first;
        EXPECT_EQ((*first)["branch"], branch);
        c.check(*first, json_side);

        // Every line a person reads is stamped, in the order said.
        for (const std::string& said : {as_text.out(), as_text.err()}) {
            std::string last;
            std::istringstream lines(said);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_TRUE(stamped(line)) << line;
                EXPECT_GE(line.substr(0, 19), last) << said;
                last = line.substr(0, 19);
            }
        }
        // Records that cannot be written are said once, as a warning; both
        // watches still pulled.
        const bool unrecorded = c.name == "not recorded";
        for (const Watch* w : {&as_json, &as_text})
            EXPECT_EQ(count_of(w->err(), "kiv: warning: nothing is recorded"), unrecorded ? 1u : 0u) << w->err();
        if (unrecorded) fs::remove(settings);
    }
}

TEST_F(Kiv, SighupPullsAtOnce) {
    // origin's answer to the first look is given once the second ask
    // begins... which an hour's interval never brings: the script marks the
    // end of its answer instead.
    const fs::path answered = tmp.path() / "answered";
    const fs::path script = tmp.path() / "answering-upload-pack.sh";
    write_file(script, "#!/bin/sh\ngit-upload-pack \"$@\"\nstatus=$?\ntouch '" + answered.string() +
                           "'\nexit $status\n");
    fs::permissions(script, fs::perms::owner_all);
    git_ok(worktree, {"config", "remote.origin.uploadpack", script.string()});
    Watch watch(kiv({"watch", "--interval", "1h"}), tmp.path());
    ASSERT_TRUE(watch.await(0, answered)) << watch.err();  // the first look has its answer
    push_change("v2\n");
    watch.signal(SIGHUP);
    ASSERT_TRUE(watch.await(1)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

// A hook that holds the pull long enough to signal the watch in the middle.
class KivSlowPull : public Kiv {
protected:
    void SetUp() override {
        Kiv::SetUp();
        if (IsSkipped()) return;
        // The branch's move is the pull's last git; its hook holds it there.
        const fs::path hook = worktree / ".git" / "hooks" / "reference-transaction";
        write_file(hook, "#!/bin/sh\n[ \"$1\" = committed ] || exit 0\ngrep -q ' refs/heads/' || exit 0\n"
                         "touch '" + marker.string() + "'\nsleep 2\ntouch '" + done.string() + "'\n");
        fs::permissions(hook, fs::perms::owner_all);
        push_change("v2\n");
    }
    fs::path marker = tmp.path() / "pull-started";
    fs::path done = tmp.path() / "hook-done";
};

TEST_F(KivSlowPull, SigtermLetsThePullUnderWayFinish) {
    Watch watch(kiv({"watch"}), tmp.path());
    ASSERT_TRUE(watch.await(0, marker)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_TRUE(contains(watch.out(), " 1 commit arrived from origin/" + branch + "\n")) << watch.out();
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

// A stop that comes while the watch only asks origin what is new ends it
// quietly, before anything is fetched or changed: a logout or a
// `systemctl stop` says nothing.
TEST_F(Kiv, AStopWhileAskingOriginStopsQuietlyBeforeThePull) {
    const fs::path asking = tmp.path() / "asking";
    git_ok(worktree, {"config", "remote.origin.uploadpack",
                      "touch '" + asking.string() + "'; sleep 1; git-upload-pack"});
    push_change("v2\n");
    Watch watch(kiv({"watch"}), tmp.path());
    ASSERT_TRUE(watch.await(0, asking)) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "");
    EXPECT_EQ(watch.err(), "");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "seed\n");
}

TEST_F(KivSlowPull, ASecondSignalExitsAtOnce) {
    Watch watch(kiv({"watch"}), tmp.path());
    ASSERT_TRUE(watch.await(0, marker)) << watch.err();
    // Two kinds of signal, since two of one kind sent at once may arrive as one.
    watch.signal(SIGTERM);
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 130) << watch.err();
    EXPECT_EQ(watch.out(), "");
    // The hook ran in git's group, and went with it.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(done));
}

TEST_F(Kiv, ASecondCtrlCDuringAHangingFetchLeavesNoProcessBehind) {
    push_change("v2\n");
    // origin answers after a minute; the script becomes the waiting process.
    const fs::path pid_file = tmp.path() / "upload-pack.pid";
    before_origin_answers(worktree, "echo $$ > '" + pid_file.string() + "'; exec sleep 60");
    Watch watch(kiv({"watch"}), tmp.path());
    ASSERT_TRUE(watch.await(0, pid_file)) << watch.err();
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !read_file(pid_file).ends_with('\n') && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);  // the whole pid is written
    const pid_t waiting = static_cast<pid_t>(std::stol(read_file(pid_file)));
    watch.signal(SIGINT);
    // Two signals sent at once may arrive as one, and the first one, heard
    // while asking origin, says nothing to wait on: a moment apart.
    std::this_thread::sleep_for(100ms);
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 130);
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 2s; !ended && std::chrono::steady_clock::now() < end;) {
        ended = kiv::test::process_ended(waiting);
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "a process of the fetch outlived kiv";
    EXPECT_TRUE(contains(watch.err(), "stopping now")) << watch.err();
}

TEST_F(Kiv, AKilledKivTakesItsGitWithItAndTheNextPullTakesUp) {
    push_change("v2\n");
    // The fetch waits on origin for a minute; kiv is killed during it.
    const fs::path started = tmp.path() / "fetch-started";
    before_origin_answers(worktree, "touch '" + started.string() + "'; sleep 60");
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
    EXPECT_TRUE(next.out.starts_with("1 commit arrived from origin/" + branch + "\n")) << next.out;
}

// A private key as a person's file might hold it: kiv's commits leave it out.
constexpr std::string_view private_key =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

// The JSON events a watch wrote, one a line.
std::vector<nlohmann::ordered_json> events_of(const std::string& out) {
    std::vector<nlohmann::ordered_json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::ordered_json::parse(line));
    return events;
}

std::vector<nlohmann::ordered_json> with_outcome(const std::vector<nlohmann::ordered_json>& events,
                                                 std::string_view outcome) {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& e : events)
        if (e["outcome"] == outcome) found.push_back(e);
    return found;
}

// Waits up to 60 s for `done`.
bool await_that(const std::function<bool()>& done) { return eventually(done, 60s); }

TEST_F(Kiv, SharingTurnsOnOnlyOnceThePersonSawWhatWouldGoAndSaidYes) {
    write_file(worktree / "seed.txt", "my edit\n");
    commit_file(worktree, "mine.md", "mine\n", "mine");
    commit_file(worktree, "keys.txt", "none yet\n", "keys");
    write_file(worktree / "keys.txt", private_key);
    const auto switched = [&] {
        return git_output(worktree, {"config", "--local", "branch." + branch + ".kivPush"}).out;
    };
    const auto shows_what_would_go = [&](const std::string& out) {
        EXPECT_TRUE(contains(out, "would commit now: 'seed.txt'\n")) << out;
        EXPECT_TRUE(contains(out, "would push besides: 2 commits of yours that origin lacks (newest: 'keys')\n"))
            << out;
        EXPECT_TRUE(contains(out, "held back: 'keys.txt' (")) << out;
    };

    // No terminal to ask on: nothing changes.
    const auto unasked = run({"share", "on"});
    EXPECT_EQ(unasked.status, 2) << unasked.err;
    EXPECT_TRUE(contains(unasked.err, "there is no terminal to ask on")) << unasked.err;
    shows_what_would_go(unasked.out);
    EXPECT_EQ(switched(), "");

    // At a terminal, a no changes nothing, and a yes turns it on.
    if (fs::exists("/usr/bin/script")) {
        for (const auto& [answer, status, now] : {std::tuple{"n", 1, ""}, std::tuple{"y", 0, "true\n"}}) {
            SCOPED_TRACE(answer);
            auto asked =
                run_program({"/bin/sh", "-c",
                             "cd '" + worktree.string() + "' && printf '" + answer + "\\n' | script -qec '" +
                                 std::string(KIV_CLI) + " share on' /dev/null"});
            EXPECT_EQ(asked.status, status) << asked.out << asked.err;
            std::erase(asked.out, '\r');  // a terminal's line ends
            shows_what_would_go(asked.out);
            EXPECT_TRUE(contains(asked.out, "to origin from now on, as above? [y/N]")) << asked.out;
            EXPECT_EQ(switched(), now);
        }
    } else {
        EXPECT_EQ(run({"share", "on", "--yes"}).status, 0);
    }

    const auto shown = run({"share"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with("sharing '" + branch + "' of '" + worktree.string() + "' with origin: on\n"))
        << shown.out;
    for (const auto& from_elsewhere : {std::vector<std::string>{"share", worktree.string()},
                                       std::vector<std::string>{"share", "status", worktree.string()}})
        EXPECT_EQ(run(from_elsewhere, tmp.path()).out, shown.out);
    const auto status = run({"status", worktree.string()});
    EXPECT_TRUE(contains(status.out, "\nshared:        on\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "\nheld back:     'keys.txt' (")) << status.out;

    const auto off = run({"share", "off"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(switched(), "");
    EXPECT_TRUE(contains(run({"status", worktree.string()}).out, "\nshared:        off\n"));

    // A branch that origin lacks can never be shared as it stands.
    git_ok(worktree, {"checkout", "-q", "-b", "side"});
    const auto side = run({"share", "on", "--yes"});
    EXPECT_EQ(side.status, 2) << side.err;
    EXPECT_TRUE(contains(side.err, "origin has no branch 'side'")) << side.err;
    EXPECT_EQ(git_output(worktree, {"config", "--local", "branch.side.kivPush"}).out, "");
    // Nor pulled: that is the person's input, not a failed pull, so it is
    // said with exit 2 and nothing is recorded that status would call a
    // failure or a success.
    fs::remove(home / "settings.json");
    const auto pulled = run({"pull"});
    EXPECT_EQ(pulled.status, 2) << pulled.err;
    EXPECT_TRUE(contains(pulled.err, "origin has no branch 'side'")) << pulled.err;
    EXPECT_FALSE(fs::exists(home / "settings.json"));
}

// Two machines share one branch, each with a watch: what each saves reaches
// the other through origin, the person's own commit included, and a file
// holding a private key is named once and never leaves the machine.
TEST_F(Kiv, TwoSharedWatchesBringEachMachinesWorkToTheOther) {
    const fs::path& desk = seeder;
    commit_file(desk, "desk.md", "desk\n", "desk notes");
    git_ok(desk, {"push", "-q", "origin", branch});
    git_ok(worktree, {"pull", "-q", "--rebase", "origin", branch});
    commit_file(worktree, "keys.txt", "none yet\n", "keys");  // the person's own, not pushed yet
    for (const fs::path& machine : {worktree, desk})
        ASSERT_EQ(run({"share", "on", "--yes"}, machine).status, 0);
    fs::create_directories(tmp.path() / "laptop-watch");
    fs::create_directories(tmp.path() / "desk-watch");
    Watch laptop(kiv({"watch", "--interval", "1s", "--settle", "1s", "--json"}), tmp.path() / "laptop-watch");
    Watch at_desk(kiv({"watch", "--interval", "1s", "--settle", "1s"}, desk), tmp.path() / "desk-watch");
    write_file(worktree / "seed.txt", "from the laptop\n");
    write_file(worktree / "keys.txt", private_key);
    write_file(desk / "desk.md", "desk, edited\n");

    const auto at = [&](const fs::path& repo, const std::string& file) {
        return git_output(repo, {"show", "HEAD:" + file}).out;
    };
    const bool converged = await_that([&] {
        for (const fs::path& repo : {remote, worktree, desk})
            if (at(repo, "seed.txt") != "from the laptop\n" || at(repo, "desk.md") != "desk, edited\n" ||
                at(repo, "keys.txt") != "none yet\n")
                return false;
        return git_stdout(worktree, {"rev-parse", "HEAD"}) == git_stdout(desk, {"rev-parse", "HEAD"});
    });
    laptop.signal(SIGTERM);
    at_desk.signal(SIGTERM);
    EXPECT_EQ(laptop.wait(), 0);
    EXPECT_EQ(at_desk.wait(), 0);
    ASSERT_TRUE(converged) << laptop.out() << laptop.err() << at_desk.out() << at_desk.err();

    const auto events = events_of(laptop.out());
    const auto committed = with_outcome(events, "committed");
    ASSERT_FALSE(committed.empty()) << laptop.out();
    EXPECT_EQ(committed.front()["files"], nlohmann::ordered_json::array({"seed.txt"}));
    EXPECT_EQ(committed.front()["commit"].get<std::string>().size(), 40u);
    EXPECT_FALSE(with_outcome(events, "pushed").empty()) << laptop.out();
    const auto held = with_outcome(events, "held-back");
    ASSERT_EQ(held.size(), 1u) << laptop.out();  // named once, however many ticks
    EXPECT_EQ(held.front()["files"], nlohmann::ordered_json::array({"keys.txt"}));
    EXPECT_TRUE(held.front()["message"].get<std::string>().ends_with("; it stays in the worktree, uncommitted"))
        << held.front()["message"];
    // One file is named once, then its reason.
    EXPECT_TRUE(held.front()["message"].get<std::string>().starts_with("kiv holds back 'keys.txt' from its commits: "))
        << held.front()["message"];
    EXPECT_TRUE(contains(at_desk.out(), " committed 1 file to '" + branch + "' as ")) << at_desk.out();
    EXPECT_TRUE(contains(at_desk.out(), " pushed '" + branch + "' to origin: ")) << at_desk.out();
    // Nothing went wrong on the desk. Two machines that save together may
    // push together, and the one whose push lost says so as a notice (and
    // the stop may come during a pull): on a busy machine that is their
    // race, not a fault.
    for (const auto& line : kiv::split_nonempty(at_desk.err(), '\n')) {
        EXPECT_FALSE(contains(line, "error") || contains(line, "warning")) << at_desk.err();
        EXPECT_TRUE(contains(line, "moved on again while kiv pushed") || contains(line, "stopping"))
            << at_desk.err();
    }

    EXPECT_EQ(read_file(worktree / "keys.txt"), private_key);
    const std::string history = git_stdout(remote, {"log", "-p", branch});
    EXPECT_FALSE(contains(history, "PRIVATE KEY")) << history;
    EXPECT_TRUE(contains(history, "Synced-by: kiv on ")) << history;
    EXPECT_TRUE(contains(history, "\n    keys\n")) << history;  // the person's own commit went too
}

// origin's server declines what the laptop pushes: said once, with its
// words; pulls go on, and no push is tried until the person resumes them.
TEST_F(Kiv, APushOriginDeclinesStopsPushingUntilThePersonResumes) {
    const fs::path hook = remote / "hooks" / "pre-receive";
    const fs::path tried = tmp.path() / "pushes-tried";
    write_file(hook, "#!/bin/sh\necho >> '" + tried.string() +
                         "'\nwhile read old new ref; do\n"
                         "  if git show \"$new:seed.txt\" | grep -q laptop; then\n"
                         "    printf 'push protection: a secret in seed.txt\\342\\200\\256txt.exe\\n' >&2; exit 1\n  fi\ndone\n");
    fs::permissions(hook, fs::perms::owner_all);
    ASSERT_EQ(run({"share", "on", "--yes"}).status, 0);
    count_asks(worktree);
    Watch watch(kiv({"watch", "--interval", "1s", "--settle", "1s", "--json"}), tmp.path());
    write_file(worktree / "seed.txt", "from the laptop\n");
    const auto tries = [&] { return count_of(read_file(tried), "\n"); };
    ASSERT_TRUE(await_that([&] { return !with_outcome(events_of(watch.out()), "push-refused").empty(); }))
        << watch.out() << watch.err();
    const std::size_t refused_at = tries();

    // The desk's work still arrives, and the laptop's commit goes on top.
    commit_file(seeder, "desk.md", "desk\n", "from the desk");
    git_ok(seeder, {"push", "-q", "origin", branch});
    ASSERT_TRUE(await_that([&] { return fs::exists(worktree / "desk.md"); })) << watch.out() << watch.err();
    // The tick that pulled it has ended, its push round too, once the next
    // one asks origin.
    ASSERT_TRUE(await_asks(asks() + 1)) << watch.err();
    const auto status = run({"status"});
    EXPECT_TRUE(contains(status.out, "pushes stopped")) << status.out;
    EXPECT_TRUE(contains(status.out, "push protection: a secret in seed.txt")) << status.out;
    // origin's words with a bidi control in them are shown as text.
    EXPECT_TRUE(contains(status.out, "seed.txt\\u202etxt.exe")) << status.out;
    EXPECT_FALSE(contains(status.out + watch.err(), "\xE2\x80\xAE")) << status.out << watch.err();
    EXPECT_EQ(tries(), refused_at + 1);  // the desk's push alone

    // Once the person has dealt with it, they resume it.
    fs::remove(hook);
    const auto resumed = run({"share", "on", "--yes"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(contains(resumed.out, "kiv pushes '" + branch + "' of ")) << resumed.out;
    ASSERT_TRUE(await_that(
        [&] { return git_output(remote, {"show", branch + ":seed.txt"}).out == "from the laptop\n"; }))
        << watch.out() << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);

    const auto events = events_of(watch.out());
    const auto refused = with_outcome(events, "push-refused");
    ASSERT_EQ(refused.size(), 1u) << watch.out();
    EXPECT_TRUE(contains(refused.front()["reason"].get<std::string>(), "push protection: a secret in seed.txt"))
        << watch.out();
    EXPECT_FALSE(with_outcome(events, "arrived").empty()) << watch.out();
    EXPECT_FALSE(with_outcome(events, "pushed").empty()) << watch.out();
    EXPECT_EQ(read_file(worktree / "desk.md"), "desk\n");
}

// A shared branch with nothing changed and nothing arrived: after the first
// full look, each tick asks origin and runs no other git.
TEST_F(Kiv, AnIdleTickOnASharedBranchIsStillOneGit) {
    ASSERT_EQ(run({"share", "on", "--yes"}).status, 0);
    write_file(worktree / "draft.md", "not tracked, not shared\n");
    const IdleWatch watch = watch_idly(kiv({"watch", "--interval", "1s", "--settle", "1s"}), tmp.path());
    EXPECT_EQ(watch.status, 0) << watch.err;
    const std::string& log = watch.log;
    std::size_t asks = 0, looks = 0, others = 0;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (contains(line, "\tls-remote")) ++asks;
        else if (contains(line, "\tstatus\t")) ++looks;
        else if (!contains(line, "\tconfig") && !contains(line, "\tstash\tlist")) ++others;
    }
    EXPECT_GE(asks, 3u) << log;
    EXPECT_EQ(looks, 1u) << log;  // the first, full look at the files
    EXPECT_EQ(others, 0u) << log;
    EXPECT_EQ(watch.out, "");
    EXPECT_EQ(watch.err, "");
}

// A file that also arrived is being saved on a shared branch: the watch
// waits for it to settle, and the saves the platform tells of meanwhile do
// not each cost a pull (that is, a question to origin).
TEST_F(Kiv, SavesToAFileThatAlsoArrivedDoNotEachCostAPull) {
    ASSERT_EQ(run({"share", "on", "--yes"}).status, 0);
    count_asks(worktree);
    push_change("from the desk\n");
    write_file(worktree / "seed.txt", "typing 0\n");
    Watch watch(kiv({"watch", "--interval", "5m", "--settle", "3s"}), tmp.path());
    ASSERT_TRUE(watch.await_said("waiting for your changes to 'seed.txt'")) << watch.err();
    const std::size_t waiting_at = asks();
    // Ten saves in a second and a half, all within one wait.
    for (int i = 1; i <= 10; ++i) {
        std::this_thread::sleep_for(150ms);
        write_file(worktree / "seed.txt", "typing " + std::to_string(i) + "\n");
    }
    const std::size_t after = asks();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_LE(after, waiting_at + 1) << watch.err();  // one wait may end and pull again
    EXPECT_EQ(read_file(worktree / "seed.txt"), "typing 10\n");
}

// The platform tells of a save: it reaches origin once it has settled,
// long before the watch's next look at origin.
TEST_F(Kiv, ASaveReachesOriginOnceSettledWhateverTheInterval) {
    ASSERT_EQ(run({"share", "on", "--yes"}).status, 0);
    Watch watch(kiv({"watch", "--interval", "5m", "--settle", "1s"}), tmp.path());
    // The first look at origin is over: the next is five minutes away.
    ASSERT_TRUE(await_that([&] { return fs::exists(worktree / ".git" / "kiv-watch"); }));
    std::this_thread::sleep_for(500ms);
    write_file(worktree / "seed.txt", "saved on the laptop\n");
    const bool arrived = await_that(
        [&] { return git_output(remote, {"show", branch + ":seed.txt"}).out == "saved on the laptop\n"; });
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    ASSERT_TRUE(arrived) << watch.out() << watch.err();
    EXPECT_TRUE(contains(watch.out(), " committed 1 file to '" + branch + "' as ")) << watch.out();
    EXPECT_TRUE(contains(watch.out(), " pushed '" + branch + "' to origin: ")) << watch.out();
}

// What a hostile origin names: a branch, a subject and file names holding
// bidi controls, a line separator, C1 and ESC, a file name holding a
// newline, and a subject of a megabyte.
class KivHostileOrigin : public Kiv {
protected:
    void SetUp() override {
        Kiv::SetUp();
        if (IsSkipped()) return;
        // The branch exists on origin before the clones take it up, so that
        // the hostile commit is what arrives.
        git_ok(seeder, {"checkout", "-q", "-b", evil_branch});
        git_ok(seeder, {"push", "-q", "origin", evil_branch});
        for (const fs::path& clone : {worktree, other, watched}) {
            if (clone != worktree) clone_repo(remote, clone);
            git_ok(clone, {"fetch", "-q", "origin"});
            git_ok(clone, {"checkout", "-q", "-b", evil_branch, "origin/" + evil_branch});
        }
        write_file(seeder / newline_name, "two lines in one name\n");
        write_file(seeder / bidi_name, "reads as a text file\n");
        git_ok(seeder, {"add", "--", newline_name, bidi_name});
        write_file(tmp.path() / "message", subject + "\n");
        git_ok(seeder, {"commit", "-q", "-F", (tmp.path() / "message").string()});
        git_ok(seeder, {"push", "-q", "origin", evil_branch});
    }

    // Any byte sequence that would steer a terminal or reorder or split a line.
    static std::vector<std::string> disguises_in(const std::string& text) {
        std::vector<std::string> found;
        for (std::string_view d : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                   "\xC2\x9B", "\x1b"})
            if (contains(text, d)) found.emplace_back(d);
        return found;
    }

    const std::string evil_branch = "notes\xE2\x80\xAE" "cod.exe";
    const std::string newline_name = "a\nb.txt";
    const std::string bidi_name = "invoice\xE2\x80\xAE" "txt.exe";
    const std::string subject = "fix \xE2\x81\xA6" "quietly\xE2\x80\xA8" "second line \xC2\x9B" "31m \x1b[2J " +
                                std::string(1 << 20, 'x');
    const fs::path other = tmp.path() / "other";
    const fs::path watched = tmp.path() / "watched";
};

TEST_F(KivHostileOrigin, TextOutputEscapesWhatOriginNamesAndCutsTheSubject) {
    const auto r = run({"pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(disguises_in(r.out), std::vector<std::string>{}) << r.out.substr(0, 400);
    std::vector<std::string> lines;
    for (std::string_view rest = r.out; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 400);
    EXPECT_EQ(lines[0], "1 commit arrived from origin/notes\\u202ecod.exe");
    // One readable line: the subject's start, escaped, then an ellipsis.
    EXPECT_TRUE(lines[1].starts_with("    fix \\u2066quietly\\u2028second line \\x9b31m \\x1b[2J xxx")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("x\u2026")) << lines[1];
    EXPECT_LE(lines[1].size(), 4u + 200u + 2u);
    EXPECT_EQ(lines[2], "    changed: 'a\\x0ab.txt' and 'invoice\\u202etxt.exe'");
    // The names arrived as origin has them.
    EXPECT_EQ(read_file(worktree / newline_name), "two lines in one name\n");

    // A failure names the branch escaped too.
    git_ok(worktree, {"remote", "set-url", "origin", (tmp.path() / "gone.git").string()});
    const auto failed = run({"pull", "--force"});
    EXPECT_NE(failed.status, 0);
    EXPECT_EQ(disguises_in(failed.err), std::vector<std::string>{}) << failed.err;
}

TEST_F(KivHostileOrigin, JsonKeepsEachNameWholeAndEscapesWhatWouldDisguiseIt) {
    const auto r = run({"pull", "--json"}, other);
    ASSERT_EQ(r.status, 0) << r.err;
    // One line, valid JSON, the characters written as \uNNNN.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(disguises_in(r.out), std::vector<std::string>{});
    EXPECT_TRUE(contains(r.out, "\"branch\":\"notes\\u202ecod.exe\"")) << r.out.substr(0, 400);
    const auto event = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(event["branch"], evil_branch);
    ASSERT_EQ(event["subjects"].size(), 1u);
    // Whole: git's %s joins no lines here, and the megabyte stays.
    EXPECT_EQ(event["subjects"][0].get<std::string>(), subject);
    EXPECT_EQ(event["files"], nlohmann::ordered_json::array({newline_name, bidi_name}));
    // The line a person reads is the text output's line.
    EXPECT_EQ(event["message"], "1 commit arrived from origin/notes\\u202ecod.exe");

    const auto status = run({"status", "--json"}, other);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(disguises_in(status.out), std::vector<std::string>{});
    EXPECT_TRUE(nlohmann::ordered_json::accept(status.out)) << status.out;
}

// A script reads KIV_FILES a line an item: a name holding a newline stays
// one line, and nothing in any variable steers the terminal it prints to.
TEST_F(KivHostileOrigin, ExecGetsOneLineForEachNameAndNothingThatSteersATerminal) {
    const fs::path seen = tmp.path() / "seen";
    fs::create_directories(seen);
    const std::string command = "cd \"" + seen.string() +
                                "\" && printf %s \"$KIV_FILES\" > files && printf %s \"$KIV_BRANCH\" > branch"
                                " && printf %s \"$KIV_MESSAGE\" > message && touch done";
    Watch watch(kiv({"watch", "--interval", "1h", "--settle", "1s", "--quiet", "--exec", command}, watched),
                tmp.path());
    const bool ran = watch.await(0, seen / "done");
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    ASSERT_TRUE(ran) << watch.err();
    EXPECT_EQ(read_file(seen / "files"), "a\\x0ab.txt\ninvoice\\u202etxt.exe\n");
    EXPECT_EQ(read_file(seen / "branch"), "notes\\u202ecod.exe");
    EXPECT_EQ(read_file(seen / "message"), "1 commit arrived from origin/notes\\u202ecod.exe");
    EXPECT_EQ(disguises_in(watch.err()), std::vector<std::string>{}) << watch.err();
}

}  // namespace
