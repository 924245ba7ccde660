// What the watches hear of the machine waking and of its network's return,
// and how long they wait then before they look: the platform's awake watch,
// and a random wait. The tests' kiv links a file of its own in this one's
// place (tests/cli/told_awake.cpp), so that a test can make up such news;
// the command that is installed is built with this file alone, and nothing
// from outside (the environment, a file, a signal) makes it look.
#include "cli/watch.hpp"

namespace kiv::cli {

std::unique_ptr<AwakeWatch> listen_for_wakes(RequestHub& hub) {
    return AwakeWatch::start([&hub](AwakeNews) { hub.awake(); });
}

std::chrono::milliseconds awake_jitter() { return random_awake_jitter(); }

}  // namespace kiv::cli
