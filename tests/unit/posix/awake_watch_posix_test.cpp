// The Linux awake watch hears the network through a route socket wherever
// the machine has one, and takes the addresses there at start for no news.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <kiv/sync/awake_watch.hpp>

namespace {

TEST(AwakeWatchPosix, ListensToTheRouteSocket) {
    const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (probe < 0) GTEST_SKIP() << "no netlink here";
    ::close(probe);
    std::atomic<int> changes{0};
    auto watch = kiv::AwakeWatch::start([&](kiv::AwakeNews news) {
        if (news == kiv::AwakeNews::NetworkChanged) ++changes;
    });
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->hears_network());
    // The addresses there at start, which the watch asks for, are no news.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    watch.reset();
    EXPECT_EQ(changes.load(), 0);
}

}  // namespace
