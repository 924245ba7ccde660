// A running watch looks at origin when the machine wakes or its network
// comes back, and only then: the tests' kiv (tests/cli/told_awake.cpp)
// hears the news from the test, over real repositories, with an interval
// of an hour, so that nothing but the news can make it look; and the kiv
// that is installed hears an address appear in a network namespace of the
// test's own.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;


class AwakeLook : public RealGit {};

TEST_F(AwakeLook, AWakeOrTheNetworksReturnBringsWhatOriginHasAndNothingElseDoes) {
    const fs::path asks = tmp.path() / "asks";
    before_origin_answers(worktree, "echo >> '" + asks.string() + "'");
    const fs::path news = tmp.path() / "awake-news";
    ASSERT_EQ(::mkfifo(news.c_str(), 0600), 0);
    const fs::path out = tmp.path() / "watch.out";
    const fs::path err = tmp.path() / "watch.err";
    push_change("before the watch\n");
    const std::string line = "exec /usr/bin/env -C '" + worktree.string() + "' KIV_TEST_AWAKE_NEWS='" +
                             news.string() + "' '" KIV_TOLD_AWAKE "' watch --interval 1h --json >'" + out.string() +
                             "' 2>'" + err.string() + "'";
    auto p = kiv::detail::Process::spawn({"/bin/sh", "-c", line}, {});
    ASSERT_TRUE(p);
    const auto arrivals = [&] { return count_of(read_file(out), "\"outcome\":\"arrived\""); };
    const auto asked = [&] { return count_of(read_file(asks), "\n"); };
    const auto head = [](const fs::path& repo) { return git_stdout(repo, {"rev-parse", "HEAD"}); };
    // The look at start brings the first commit; its event is told once the
    // round is over, so no later push can reach that round's fetch.
    ASSERT_TRUE(eventually([&] { return arrivals() == 1; }, 60s)) << read_file(err);

    struct Case {
        const char* name;
        const char* news;
    };
    const Case cases[] = {{"a wake", "woke"}, {"the network's return", "network"}};
    std::size_t told = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t asked_before = asked();
        push_change(std::string("pushed before ") + c.name + "\n");
        // An hour's interval: nothing looked at origin since the push.
        EXPECT_EQ(asked(), asked_before);
        EXPECT_NE(head(worktree), head(seeder));
        std::ofstream(news) << c.news << '\n';
        // The wait before the look is at most 5 s by design.
        EXPECT_TRUE(eventually([&] { return arrivals() == told + 1; }, 30s)) << read_file(err);
        ++told;
        EXPECT_EQ(head(worktree), head(seeder));
        EXPECT_GT(asked(), asked_before);
    }
    ::kill(static_cast<pid_t>(p->id()), SIGTERM);
    EXPECT_EQ(p->wait_exited().value_or(-1), 0) << read_file(err);
    p->reap();
}

// The platform's own word, with no seam: the watch runs in a network
// namespace of its own (a user namespace lets any user make one), whose
// loopback has no address until the test gives it one. No traffic leaves
// the namespace; git reaches origin through the file system.
TEST_F(AwakeLook, AnAddressAppearingIsTheNetworksReturn) {
    const fs::path unshare = "/usr/bin/unshare";
    const fs::path ip = "/usr/sbin/ip";
    if (!fs::exists(unshare) || !fs::exists(ip) ||
        run_program({unshare.string(), "-rn", ip.string(), "address", "add", "127.0.0.2/8", "dev", "lo"}).status != 0)
        GTEST_SKIP() << "no network namespace of one's own can be made and given an address here (unshare -rn, ip)";
    const fs::path out = tmp.path() / "watch.out";
    const fs::path err = tmp.path() / "watch.err";
    const fs::path pid_file = tmp.path() / "watch.pid";
    const fs::path go = tmp.path() / "go";
    push_change("before the watch\n");
    const std::string script = "cd '" + worktree.string() + "' || exit 1\n'" KIV_CLI "' watch --interval 1h --json >'" +
                               out.string() + "' 2>'" + err.string() + "' &\necho $! >'" + pid_file.string() +
                               "'\nuntil [ -e '" + go.string() + "' ]; do sleep 0.05; done\n'" + ip.string() +
                               "' address add 127.0.0.2/8 dev lo || exit 1\nwait\n";
    auto p = kiv::detail::Process::spawn({unshare.string(), "-rn", "/bin/sh", "-c", script}, {});
    ASSERT_TRUE(p);
    const auto arrivals = [&] { return count_of(read_file(out), "\"outcome\":\"arrived\""); };
    const auto head = [](const fs::path& repo) { return git_stdout(repo, {"rev-parse", "HEAD"}); };
    const bool started = eventually([&] { return arrivals() == 1; }, 60s);
    EXPECT_TRUE(started) << read_file(err);
    if (started) {
        push_change("pushed before the address appears\n");
        EXPECT_NE(head(worktree), head(seeder));
        write_file(go, "");
        EXPECT_TRUE(eventually([&] { return arrivals() == 2; }, 30s)) << read_file(err);
        EXPECT_EQ(head(worktree), head(seeder));
    }
    if (const std::string pid = read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    write_file(go, "");
    EXPECT_EQ(p->wait_exited().value_or(-1), 0) << read_file(err);
    p->reap();
}

}  // namespace
