// kiv's own files in the git directory with something else planted under
// their names: a FIFO, a folder, a link to a file outside, a link to a name
// outside. A real `kiv pull` that replays a commit of the person's and merges
// an edit of theirs (so it reads and writes every file of its own) must end
// in its normal time, never by a signal, and change nothing outside.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process_ended_posix.hpp"
#include "common/test_support.hpp"
#include "unit/real_git.hpp"
#include <kiv/git/run_git.hpp>
#include "git/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

// Every entry under `dir`, with its kind and, for a file, its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto status = e.symlink_status();
        std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_regular_file(status)) what += " " + read_file(e.path());
        seen[e.path().lexically_relative(dir).string()] = what;
    }
    return seen;
}

std::string notes(std::string_view first, std::string_view last) {
    return std::string(first) + "\nb\nc\nd\n" + std::string(last) + "\n";
}

class OwnFiles : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        write_file(seeder / "notes.txt", notes("a", "e"));
        git_ok(seeder, {"add", "notes.txt"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only"});
        // No git left behind in the background (a detached "gc --auto"),
        // holding the pipes of the bounded run past kiv's own end.
        git_ok(worktree, {"config", "maintenance.auto", "false"});
        git_ok(worktree, {"config", "gc.auto", "0"});
        // A commit of the person's, replayed onto what arrives by every pull.
        commit_file(worktree, "mine.txt", "mine\n", "mine");
        fs::create_directories(outside);
        write_file(outside / "target.txt", "outside\n");
    }

    /// Origin changes the first line of the notes, the person the last one,
    /// uncommitted: the pull merges the two.
    void arrive_and_edit(int round) {
        const std::string n = std::to_string(round);
        write_file(seeder / "notes.txt", notes("origin " + n, "e"));
        git_ok(seeder, {"commit", "-q", "-a", "-m", "origin " + n});
        git_ok(seeder, {"push", "-q", "origin", branch});
        const std::string mine = read_file(worktree / "notes.txt");
        write_file(worktree / "notes.txt", mine.substr(0, mine.rfind('\n', mine.size() - 2) + 1) + "mine " + n + "\n");
        // Saved a while ago: the pull need not wait for the edit to settle.
        fs::last_write_time(worktree / "notes.txt", fs::file_time_type::clock::now() - 1h);
    }

    fs::path git_dir() const { return worktree / ".git"; }
    fs::path outside = tmp.path() / "outside";
};

TEST_F(OwnFiles, APlantedEntryUnderAnOwnFilesNameNeitherHangsNorCrashesAPullNorWritesOutside) {
    const char* names[] = {
        "kiv-pull-running", "kiv-pull.flock",   "kiv-holds",        "kiv-conflict",
        "kiv-fetch-limit",  "kiv-update-limit", "kiv-rebase",       "kiv-replay-marks",
        "kiv-merge-yours",  "kiv-merge-base",   "kiv-merge-origin", "kiv-last-action",
    };
    enum class Planted { Fifo, Folder, LinkToFile, LinkToNothing };
    const std::pair<Planted, const char*> kinds[] = {
        {Planted::Fifo, "a FIFO"},
        {Planted::Folder, "a folder"},
        {Planted::LinkToFile, "a link to a file outside"},
        {Planted::LinkToNothing, "a link to a name outside"},
    };
    int round = 0;
    for (const char* name : names) {
        for (const auto& [kind, kind_name] : kinds) {
            SCOPED_TRACE(std::string(kind_name) + " as " + name);
            arrive_and_edit(++round);
            const fs::path at = git_dir() / name;
            fs::remove_all(at);  // the pull lock's file stays between pulls
            switch (kind) {
                case Planted::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
                case Planted::Folder:
                    fs::create_directories(at);
                    write_file(at / "inside", "inside\n");
                    break;
                case Planted::LinkToFile: fs::create_symlink(outside / "target.txt", at); break;
                case Planted::LinkToNothing: fs::create_symlink(outside / "created.txt", at); break;
            }
            const auto before = snapshot(outside);
            // Generous: a pull takes a fraction of a second; one that waits
            // on the FIFO is cut off here and reported as a time-out.
            const std::vector<std::string> pull = {KIV_CLI, "pull", "--quiet", worktree.string()};
            const auto pulled = kiv::run_command(pull, 30s);
            const auto* failed = pulled ? nullptr : std::get_if<kiv::GitRunError::Nonzero>(&pulled.error().kind);
            EXPECT_TRUE(pulled || failed != nullptr) << kiv::diagnostic(pulled.error());
            if (failed != nullptr) {
                EXPECT_EQ(failed->signal, 0) << failed->stderr_text;
            }
            // Only a folder with something in it stays in the way; everything
            // else is replaced, and the pull goes through.
            if (kind != Planted::Folder) {
                EXPECT_TRUE(pulled) << (failed != nullptr ? failed->stderr_text : "");
                EXPECT_EQ(read_file(worktree / "notes.txt"),
                          notes("origin " + std::to_string(round), "mine " + std::to_string(round)));
            }
            EXPECT_EQ(snapshot(outside), before);
            if (kind == Planted::Folder) {
                EXPECT_EQ(read_file(at / "inside"), "inside\n");
            }
            std::error_code ec;
            fs::remove_all(at, ec);
            // The pull lock held by nobody, a clean start for the next row.
            git_ok(worktree, {"status", "--porcelain"});
        }
    }
}

// Waits up to `limit` for `done`.
template <typename Done>
bool within(std::chrono::seconds limit, Done done) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A watch with FIFOs under its lock's name and the names its pulls use
// pulls what arrives, and a SIGTERM still ends it.
TEST_F(OwnFiles, AWatchWithFifosUnderItsNamesPullsAndEndsOnSigterm) {
    for (const char* name : {"kiv-watch", "kiv-pull-running", "kiv-holds", "kiv-conflict",
                             "kiv-fetch-limit", "kiv-update-limit", "kiv-merge-yours", "kiv-rebase"})
        ASSERT_EQ(::mkfifo((git_dir() / name).c_str(), 0600), 0) << name;
    arrive_and_edit(1);
    const fs::path out = tmp.path() / "watch.out";
    auto watch = kiv::detail::Process::spawn(
        {"/bin/sh", "-c",
         "exec '" + std::string(KIV_CLI) + "' watch --interval 1s --settle 1s '" + worktree.string() +
             "' >'" + out.string() + "' 2>&1"},
        {});
    ASSERT_TRUE(watch.has_value());
    const auto pid = static_cast<pid_t>(watch->id());
    const bool pulled = within(60s, [&] { return read_file(out).find("arrived") != std::string::npos; });
    ::kill(pid, SIGTERM);
    const bool ended = within(30s, [&] { return process_ended(pid); });
    if (!ended) ::kill(pid, SIGKILL);
    const auto status = watch->wait_exited();
    watch->reap();
    EXPECT_TRUE(pulled) << read_file(out);
    EXPECT_TRUE(ended) << read_file(out);
    EXPECT_EQ(status.value_or(-1), 0) << read_file(out);
    EXPECT_EQ(read_file(worktree / "notes.txt"), notes("origin 1", "mine 1"));
}

}  // namespace
