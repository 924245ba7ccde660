// Linux side of the awake watch: a NETLINK_ROUTE socket subscribed to
// address and link changes, polled with an eventfd that ends it, and the two
// clocks compared each time the poll returns, at least every
// awake_clock_check.
#include <kiv/sync/awake_watch.hpp>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <set>
#include <string>
#include <thread>

namespace kiv {
namespace {

std::chrono::nanoseconds reading(clockid_t clock) noexcept {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A netlink socket of route changes, or -1 where there is none (a sandbox
// without netlink): the clocks still tell of a wake.
int route_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The address a route message is about, as bytes with its interface and
// family: the key of the addresses known.
std::string address_key(const nlmsghdr* m) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
    std::string key(reinterpret_cast<const char*>(&info->ifa_index), sizeof info->ifa_index);
    key += static_cast<char>(info->ifa_family);
    auto left = static_cast<unsigned int>(IFA_PAYLOAD(m));
    for (auto* a = IFA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left))
        if (a->rta_type == IFA_ADDRESS || a->rta_type == IFA_LOCAL)
            key.append(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
    return key;
}

// Asks the kernel for every address there is now, so that those are known
// and only a new one counts: an IPv6 address is announced again at each
// refresh of its lifetime, which brings nothing back.
void ask_for_addresses(int fd) {
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_UNSPEC;
    (void)::send(fd, &request, request.header.nlmsg_len, 0);
}

// Reads what the socket holds; true when an address appeared that was not
// there before: an address going, a link's flags changing or an address
// announced again do not bring origin back.
bool address_appeared(int fd, std::uint32_t own_port, std::set<std::string>& known) {
    bool appeared = false;
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // ENOBUFS: the kernel dropped news it had no room for; take it as
        // a change.
        if (n < 0) return appeared || errno == ENOBUFS;
        auto left = static_cast<unsigned int>(n);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type != RTM_NEWADDR && m->nlmsg_type != RTM_DELADDR) continue;
            const std::string key = address_key(m);
            if (m->nlmsg_type == RTM_DELADDR) {
                known.erase(key);
                continue;
            }
            // The answer to the question at start is what was there already;
            // news of a change another program made carries its port.
            const bool dumped = m->nlmsg_pid == own_port && m->nlmsg_seq == 1;
            if (known.insert(key).second && !dumped) appeared = true;
        }
    }
}

class LinuxAwakeWatch final : public AwakeWatch {
public:
    LinuxAwakeWatch(int route, int stop, std::function<void(AwakeNews)> told)
        : route_(route), stop_(stop), told_(std::move(told)), thread_([this] { serve(); }) {}

    ~LinuxAwakeWatch() override {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        if (route_ >= 0) ::close(route_);
        ::close(stop_);
    }

    bool hears_network() const override { return route_ >= 0; }

private:
    void serve() {
        std::set<std::string> known;
        sockaddr_nl own{};
        socklen_t own_size = sizeof own;
        if (route_ >= 0 && ::getsockname(route_, reinterpret_cast<sockaddr*>(&own), &own_size) == 0)
            ask_for_addresses(route_);
        std::chrono::nanoseconds asleep = time_asleep_so_far();
        for (;;) {
            std::array<pollfd, 2> fds{{{stop_, POLLIN, 0}, {route_, POLLIN, 0}}};
            const int ready = ::poll(fds.data(), route_ >= 0 ? 2 : 1,
                                     static_cast<int>(std::chrono::milliseconds(awake_clock_check).count()));
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            const std::chrono::nanoseconds now_asleep = time_asleep_so_far();
            if (slept_between(asleep, now_asleep)) told_(AwakeNews::Woke);
            asleep = now_asleep;
            if (fds[1].revents != 0 && address_appeared(route_, own.nl_pid, known)) told_(AwakeNews::NetworkChanged);
        }
    }

    int route_;
    int stop_;
    std::function<void(AwakeNews)> told_;
    std::thread thread_;
};

}  // namespace

std::chrono::nanoseconds time_asleep_so_far() noexcept {
    return reading(CLOCK_BOOTTIME) - reading(CLOCK_MONOTONIC);
}

std::unique_ptr<AwakeWatch> AwakeWatch::start(std::function<void(AwakeNews)> told) {
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return nullptr;
    return std::make_unique<LinuxAwakeWatch>(route_socket(), stop, std::move(told));
}

}  // namespace kiv
