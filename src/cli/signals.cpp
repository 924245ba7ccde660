#include "cli/signals.hpp"

#include <cstdlib>
#include <iostream>

#include <kiv/git/run_git.hpp>

namespace kiv::cli {

Requests& Requests::install() {
    static Requests* requests = [] {
        auto* r = new Requests();  // lives as long as the process
        r->start_serving();
        return r;
    }();
    return *requests;
}

Request Requests::wait_until(std::chrono::system_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [&] { return stop_.load() || sync_now_ || changed_; });
    if (stop_.load()) return Request::Stop;
    if (sync_now_) {
        sync_now_ = false;
        return Request::SyncNow;
    }
    if (changed_) {
        changed_ = false;
        return Request::Changed;
    }
    return Request::None;
}

void Requests::stop() {
    if (stop_.exchange(true)) {
        // The second request: no git may outlive kiv, helpers included.
        std::cerr << "kiv: stopping now" << std::endl;
        terminate_running_gits();
        std::_Exit(130);
    }
    if (pulling_.load()) std::cerr << "kiv: stopping after this pull; Ctrl-C again to stop now" << std::endl;
    const std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void Requests::changed() {
    const std::lock_guard lock(mutex_);
    changed_ = true;
    wake_.notify_all();
}

void Requests::sync_now() {
    const std::lock_guard lock(mutex_);
    sync_now_ = true;
    wake_.notify_all();
}

}  // namespace kiv::cli
