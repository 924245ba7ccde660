// A worktree whose pulls failed and that is in step again is said so once,
// as "recovered" for --json and --exec, even when nothing new arrived; and
// one that could not reach origin is tried again at a save, not only once
// its back-off is over.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;


class Recovered : public RealGit {};

TEST_F(Recovered, InStepAgainAfterFailuresIsSaidOnce) {
    // origin refuses to answer while the file `refuse` exists.
    const fs::path refuse = tmp.path() / "refuse";
    const fs::path asks = tmp.path() / "asks";
    before_origin_answers(worktree, "echo >> '" + asks.string() + "'\n[ -e '" + refuse.string() + "' ] && exit 1");
    write_file(refuse, "");
    const fs::path out = tmp.path() / "watch.out";
    const fs::path err = tmp.path() / "watch.err";
    const fs::path exec_log = tmp.path() / "exec.log";
    const std::string line = "exec /usr/bin/env -C '" + worktree.string() + "' '" KIV_CLI "' watch --interval 1s --json" +
                             " --exec 'echo \"$KIV_EVENT\" >>" + exec_log.string() + "' >'" + out.string() + "' 2>'" +
                             err.string() + "'";
    auto p = kiv::detail::Process::spawn({"/bin/sh", "-c", line}, {});
    ASSERT_TRUE(p);
    const auto said = [&](std::string_view text) { return count_of(read_file(out), text); };
    EXPECT_TRUE(eventually([&] { return said("\"outcome\":\"failed\"") >= 1; }, 60s)) << read_file(err);
    fs::remove(refuse);
    // The failure's back-off is a minute: a sync-now looks at once.
    const pid_t pid = static_cast<pid_t>(p->id());
    ::kill(pid, SIGHUP);
    EXPECT_TRUE(eventually([&] { return said("\"outcome\":\"recovered\"") >= 1; }, 60s)) << read_file(out);
    const auto ask_count = [&] { return count_of(read_file(asks), "\n"); };
    const std::size_t asked = ask_count();
    EXPECT_TRUE(eventually([&] { return ask_count() >= asked + 2; }, 60s));  // ticks that must say nothing more
    ::kill(pid, SIGTERM);
    EXPECT_EQ(p->wait_exited().value_or(-1), 0);
    p->reap();
    const std::string events = read_file(out);
    EXPECT_EQ(said("\"outcome\":\"recovered\""), 1u) << events;
    EXPECT_NE(events.find("up to date with origin again after 1 failure"), std::string::npos) << events;
    EXPECT_EQ(count_of(read_file(exec_log), "recovered\n"), 1u) << read_file(exec_log);
}

// origin's host does not answer (ssh's words for a refused connection,
// given before origin answers), then does again: the person's next save
// retries at once, where the back-off of the first failure is a minute and
// the interval an hour.
TEST_F(Recovered, ASaveWhileOriginCouldNotBeReachedRetriesAtOnce) {
    const fs::path refuse = tmp.path() / "refuse";
    const fs::path asks = tmp.path() / "asks";
    before_origin_answers(worktree, "echo >> '" + asks.string() + "'\n[ -e '" + refuse.string() +
                                        "' ] && { echo 'ssh: connect to host origin port 22: Connection refused' >&2;"
                                        " exit 255; }");
    // Only a shared branch's watch hears of saves.
    ASSERT_EQ(run_program({"/usr/bin/env", "-C", worktree.string(), KIV_CLI, "share", "on", "--yes"}).status, 0);
    write_file(refuse, "");
    const fs::path out = tmp.path() / "watch.out";
    const fs::path err = tmp.path() / "watch.err";
    const std::string line = "exec /usr/bin/env -C '" + worktree.string() + "' '" KIV_CLI "' watch --interval 1h" +
                             " --settle 1s --json >'" + out.string() + "' 2>'" + err.string() + "'";
    auto p = kiv::detail::Process::spawn({"/bin/sh", "-c", line}, {});
    ASSERT_TRUE(p);
    const auto said = [&](std::string_view text) { return count_of(read_file(out), text); };
    ASSERT_TRUE(eventually([&] { return said("\"outcome\":\"failed\"") >= 1; }, 60s)) << read_file(err);
    fs::remove(refuse);
    EXPECT_EQ(said("\"outcome\":\"recovered\""), 0u);
    write_file(worktree / "notes.txt", "a save\n");
    // Well within the minute of the back-off.
    EXPECT_TRUE(eventually([&] { return said("\"outcome\":\"recovered\"") >= 1; }, 30s)) << read_file(out);
    // A sync-now's look, in step still, says nothing more.
    const auto ask_count = [&] { return count_of(read_file(asks), "\n"); };
    const std::size_t asked = ask_count();
    const pid_t pid = static_cast<pid_t>(p->id());
    ::kill(pid, SIGHUP);
    EXPECT_TRUE(eventually([&] { return ask_count() >= asked + 1; }, 60s));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(p->wait_exited().value_or(-1), 0);
    p->reap();
    const std::string events = read_file(out);
    EXPECT_EQ(said("\"outcome\":\"recovered\""), 1u) << events;
    EXPECT_NE(events.find("up to date with origin again after 1 failure"), std::string::npos) << events;
}

}  // namespace
