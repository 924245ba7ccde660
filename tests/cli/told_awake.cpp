// The tests' kiv: the command's own parts, with this file in the place of
// src/cli/awake_news.cpp, so that a test can tell a running watch that the
// machine woke or that its network came back, without suspending the
// machine or changing its network. With KIV_TEST_AWAKE_NEWS naming a FIFO,
// each line "woke" or "network" written to it is such news, told to the
// watches as the platform's awake watch tells it, and the platform's own
// is not listened to (a real address change on the machine would make a
// look the test did not ask for). KIV_TEST_AWAKE_JITTER_MS, when set, is
// the wait before the look in place of the random one. The command that is
// installed is never built with this file.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "cli/watch.hpp"

namespace kiv::cli {
namespace {

class ToldAwake final : public AwakeWatch {
public:
    ToldAwake(int fifo, std::function<void(AwakeNews)> told)
        : fifo_(fifo), told_(std::move(told)), thread_([this] { serve(); }) {}

    ~ToldAwake() override {
        // The FIFO is open for writing too, here: a line of its own ends
        // the reading thread.
        (void)!::write(fifo_, "stop\n", 5);
        thread_.join();
        ::close(fifo_);
    }

    bool hears_network() const override { return true; }

private:
    void serve() {
        std::string pending;
        std::array<char, 256> buffer{};
        for (;;) {
            const ssize_t n = ::read(fifo_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "stop") return;
                if (line == "woke") told_(AwakeNews::Woke);
                if (line == "network") told_(AwakeNews::NetworkChanged);
            }
        }
    }

    int fifo_;
    std::function<void(AwakeNews)> told_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AwakeWatch> listen_for_wakes(RequestHub& hub) {
    auto told = [&hub](AwakeNews) { hub.awake(); };
    const char* fifo = std::getenv("KIV_TEST_AWAKE_NEWS");
    if (fifo == nullptr || *fifo == '\0') return AwakeWatch::start(told);
    // Read and write: the open does not wait for a writer, and the test's
    // writers closing never ends the reading with an end of file.
    const int fd = ::open(fifo, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<ToldAwake>(fd, told);
}

std::chrono::milliseconds awake_jitter() {
    const char* text = std::getenv("KIV_TEST_AWAKE_JITTER_MS");
    if (text == nullptr) return random_awake_jitter();
    std::int64_t ms = 0;
    const std::string_view s(text);
    if (std::from_chars(s.data(), s.data() + s.size(), ms).ec != std::errc{}) return random_awake_jitter();
    return std::chrono::milliseconds(ms);
}

}  // namespace kiv::cli
