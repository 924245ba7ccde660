// kiv watch of several worktrees: a thread for each, each running the watch
// of one worktree as a watch of that one alone does, on its own schedule. A
// pull is a series of git commands, any of which may take long (a large
// fetch, a hook, a lock that stands): a thread each means that one
// worktree's pull, or its failures and back-off, never delays another's
// look, where one loop over them all would wait for each git in turn. The
// threads share the process's requests (stop, sync now, awake); a
// worktree's saves reach its own watch only.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/watch_lock.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "cli/output.hpp"
#include "cli/watch.hpp"
#include "cli/whole_lines.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

// How often a watch of every worktree added reads the list again: a
// worktree added while it runs is taken up within this.
constexpr std::chrono::minutes list_reread{1};

// What each line of a worktree's watch starts with: its folder's name, or
// its whole path when another watched worktree has a folder of that name.
std::string label_of(const fs::path& top, const std::vector<fs::path>& all) {
    const auto same_name = [&](const fs::path& other) { return other.filename() == top.filename(); };
    if (std::count_if(all.begin(), all.end(), same_name) > 1) return path_shown(top) + ": ";
    const std::u8string name = top.filename().u8string();
    return shown_text(lossy_utf8(std::string(name.begin(), name.end()))) + ": ";
}

struct Worker {
    std::unique_ptr<Requests> requests;
    std::thread thread;
};

void start(Worker& w, const WatchArgs& args, const fs::path& top, std::string label,
           void (*body)(const WatchArgs&, const fs::path&, Requests&)) {
    w.thread = std::thread([&args, top, label = std::move(label), requests = w.requests.get(), body] {
        set_thread_label(label);
        WatchArgs one = args;
        one.pull.dir = top;
        body(one, top, *requests);
    });
}

// A worktree of the list, watched once it can be: while it is no worktree
// (moved, deleted, a disk not mounted yet) or another watch holds it, that
// is said once, and it is tried again at each interval.
void watch_when_possible(const WatchArgs& args, const fs::path& top, Requests& requests) {
    std::string said;
    while (!requests.stop_requested()) {
        std::string problem;
        if (!find_worktree_top(top, query_limit)) {
            problem = path_shown(top) + " is no git worktree now; 'kiv remove' drops it from the list";
        } else if (auto lock = take_watch_lock(top)) {
            return watch_worktree(args, top, requests);
        } else {
            problem = "kiv watch already runs on " + path_shown(top) +
                      (lock.error().pid ? " (process " + std::to_string(*lock.error().pid) + ")" : std::string()) +
                      "; this watch takes it up once that one ends";
        }
        if (problem != said) {
            said = problem;
            std::cerr << level(Priority::Notice) << LinePrefix{true} << problem << std::endl;
        }
        requests.wait_until(std::chrono::system_clock::now() + args.interval);
    }
}

void watch_only(const WatchArgs& args, const fs::path& top, Requests& requests) {
    watch_worktree(args, top, requests);
}

}  // namespace

int watch_named(const WatchArgs& args) {
    std::vector<fs::path> tops;
    for (const auto& dir : args.dirs) {
        WatchArgs one = args;
        one.pull.dir = dir;
        const auto top = watchable(one);
        if (!top) return refused(one, top.error());
        if (std::find(tops.begin(), tops.end(), *top) == tops.end()) tops.push_back(*top);
    }
    std::vector<WatchLock> locks;
    for (const auto& top : tops) {
        auto lock = locked(top);
        if (!lock) return lock.error();
        locks.push_back(std::move(*lock));
    }
    write_whole_lines();
    RequestHub& hub = RequestHub::install();
    const auto awake = listen_for_wakes(hub);
    std::vector<Worker> workers(tops.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        workers[i].requests = hub.open();
        start(workers[i], args, tops[i], tops.size() > 1 ? label_of(tops[i], tops) : "", &watch_only);
    }
    for (auto& w : workers) w.thread.join();
    return exit_ok;
}

int watch_added(const WatchArgs& args) {
    write_whole_lines();
    RequestHub& hub = RequestHub::install();
    const auto awake = listen_for_wakes(hub);
    const auto own = hub.open();
    std::map<fs::path, Worker> workers;
    bool told_empty = false;
    while (!own->stop_requested()) {
        const std::vector<fs::path> tops = load_added_worktrees();
        for (auto it = workers.begin(); it != workers.end();) {
            if (std::find(tops.begin(), tops.end(), it->first) != tops.end()) {
                ++it;
                continue;
            }
            // Removed from the list: its watch ends after the step under way.
            it->second.requests->stop();
            it->second.thread.join();
            it = workers.erase(it);
        }
        for (const auto& top : tops) {
            if (workers.contains(top)) continue;
            Worker& w = workers[top];
            w.requests = hub.open();
            start(w, args, top, label_of(top, tops), &watch_when_possible);
        }
        if (tops.empty() && !told_empty && !args.pull.json)
            std::cerr << level(Priority::Notice) << LinePrefix{true}
                      << "no worktree added yet: 'kiv add DIR' adds one, and this watch takes it up within "
                      << span_text(list_reread) << std::endl;
        told_empty = tops.empty();
        own->wait_until(std::chrono::system_clock::now() + list_reread);
    }
    for (auto& [top, w] : workers) w.thread.join();
    return exit_ok;
}

}  // namespace kiv::cli
