// The Linux awake watch hears the network through a route socket wherever
// the machine has one.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <kiv/sync/awake_watch.hpp>

namespace {

TEST(AwakeWatchPosix, ListensToTheRouteSocket) {
    const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (probe < 0) GTEST_SKIP() << "no netlink here";
    ::close(probe);
    const auto watch = kiv::AwakeWatch::start([](kiv::AwakeNews) {});
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->hears_network());
}

}  // namespace
