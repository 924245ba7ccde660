/*
 * Passes stop, sync and wake requests from one process-wide hub to each open Requests, whose owner
 * collects them in wait_until. The waiters share the hub's mutex and condition variable. A hub
 * stop is sticky and reaches them all, while Requests::stop ends just one.
 */
#include "cli/signals.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <kiv/git/run_git.hpp>

namespace kiv::cli {

RequestHub& RequestHub::install() {
    static RequestHub* hub = [] {
        auto* h = new RequestHub();  // lives as long as the process
        h->start_serving();
        return h;
    }();
    return *hub;
}

std::unique_ptr<Requests> RequestHub::open() {
    std::unique_ptr<Requests> r(new Requests(*this));
    const std::lock_guard lock(mutex_);
    open_.push_back(r.get());
    return r;
}

// Flags stay set until a wait takes them, so two calls before the next wait count as one.
template <class Flag>
void RequestHub::tell_all(Flag flag) {
    const std::lock_guard lock(mutex_);
    for (Requests* r : open_) r->*flag = true;
    wake_.notify_all();
}

void RequestHub::stop() {
    if (stop_.exchange(true)) {
        // The second request: no git may outlive kiv, helpers included.
        std::cerr << "kiv: stopping now" << std::endl;
        terminate_running_gits();
        std::_Exit(130);
    }
    if (pulling_.load() > 0) std::cerr << "kiv: stopping after this pull; Ctrl-C again to stop now" << std::endl;
    // stop_ changes outside the lock; taking it before notifying keeps a waiter from missing the
    // wake between its check and its sleep.
    const std::lock_guard lock(mutex_);
    wake_.notify_all();
}

// Repeats do nothing here, but a stop() after this counts as the second request and exits at once.
void RequestHub::stop_after_step() {
    if (stop_.exchange(true)) return;
    if (pulling_.load() > 0) std::cerr << "kiv: stopping after this pull" << std::endl;
    const std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void RequestHub::sync_now() { tell_all(&Requests::sync_now_); }

void RequestHub::awake() { tell_all(&Requests::awake_); }

Requests::~Requests() {
    pulling(false);
    const std::lock_guard lock(hub_.mutex_);
    std::erase(hub_.open_, this);
}

bool Requests::stop_requested() const noexcept { return hub_.stop_.load() || stop_.load(); }

void Requests::pulling(bool under_way) noexcept {
    // Only a change moves the hub's count: true twice adds 1, and the destructor's false takes it
    // back.
    if (pulling_.exchange(under_way) != under_way) hub_.pulling_ += under_way ? 1 : -1;
}

Request Requests::wait_until(std::chrono::system_clock::time_point deadline) {
    std::unique_lock lock(hub_.mutex_);
    hub_.wake_.wait_until(lock, deadline, [&] { return stop_requested() || sync_now_ || changed_ || awake_; });
    if (stop_requested()) return Request::Stop;
    // One request per call, in this order; other flags wait for the next call.
    for (auto [flag, request] : {std::pair{&Requests::sync_now_, Request::SyncNow},
                                 std::pair{&Requests::awake_, Request::Awake},
                                 std::pair{&Requests::changed_, Request::Changed}})
        if (this->*flag) {
            this->*flag = false;
            return request;
        }
    return Request::None;
}

void Requests::changed() {
    const std::lock_guard lock(hub_.mutex_);
    changed_ = true;
    hub_.wake_.notify_all();
}

void Requests::stop() {
    stop_.store(true);
    const std::lock_guard lock(hub_.mutex_);
    hub_.wake_.notify_all();
}

}  // namespace kiv::cli
