// The requests on Linux: SIGINT and SIGTERM stop, SIGHUP syncs now. They are
// blocked in every thread and taken by one thread in sigwait, so no handler
// runs in the middle of anything and nothing polls.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "cli/signals.hpp"

namespace kiv::cli {

void RequestHub::start_serving() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) sync_now();
            else stop();
        }
    }).detach();
}

}  // namespace kiv::cli
