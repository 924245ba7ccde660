// Linux side of the change watch: one inotify watch a folder, the git
// directory left out, new folders watched as they appear. A thread polls
// the inotify descriptor and an eventfd that ends it.
#include <kiv/sync/change_watch.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

// What a save, a rename, a new file, a deletion or a mode change does.
constexpr std::uint32_t event_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyWatch final : public ChangeWatch {
public:
    InotifyWatch(int inotify, int stop, std::function<void()> changed)
        : inotify_(inotify), stop_(stop), changed_(std::move(changed)) {}

    ~InotifyWatch() override {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(inotify_);
        ::close(stop_);
    }

    bool take_changes() override { return dirty_.exchange(false) || incomplete_.load(); }

    // Watches `folder` and every folder below it, the git directory left
    // out; a folder that cannot be watched leaves the watch incomplete.
    void add_tree(const fs::path& folder) {
        std::vector<fs::path> pending{folder};
        while (!pending.empty()) {
            const fs::path dir = std::move(pending.back());
            pending.pop_back();
            const int wd = ::inotify_add_watch(inotify_, dir.c_str(), event_mask);
            if (wd < 0) {
                // Gone meanwhile is no loss; out of watches is.
                if (errno != ENOENT && errno != ENOTDIR) incomplete_ = true;
                continue;
            }
            {
                const std::lock_guard lock(mutex_);
                folders_[wd] = dir;
            }
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().filename() == ".git") continue;
                std::error_code kind;
                if (it->is_directory(kind) && !it->is_symlink(kind)) pending.push_back(it->path());
            }
            if (ec) incomplete_ = true;
        }
    }

    void run() {
        thread_ = std::thread([this] { serve(); });
    }

private:
    void serve() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                incomplete_ = true;
                changed_();
                return;
            }
            if (fds[1].revents != 0) return;
            bool any = false;
            for (;;) {
                const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
                if (n <= 0) break;
                for (char* at = buffer; at < buffer + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    at += sizeof(inotify_event) + e->len;
                    any = true;
                    see(*e);
                }
            }
            if (any) {
                dirty_ = true;
                changed_();
            }
        }
    }

    void see(const inotify_event& e) {
        if ((e.mask & IN_Q_OVERFLOW) != 0) {
            // Events were lost: the next look is a full one, as always.
            dirty_ = true;
            return;
        }
        if ((e.mask & IN_ISDIR) != 0 && (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && e.len > 0) {
            fs::path folder;
            {
                const std::lock_guard lock(mutex_);
                const auto it = folders_.find(e.wd);
                if (it == folders_.end()) return;
                folder = it->second / e.name;
            }
            if (folder.filename() != ".git") add_tree(folder);
        }
        if ((e.mask & IN_IGNORED) != 0) {
            const std::lock_guard lock(mutex_);
            folders_.erase(e.wd);
        }
    }

    int inotify_;
    int stop_;
    std::function<void()> changed_;
    std::atomic<bool> dirty_{true};
    std::atomic<bool> incomplete_{false};
    std::mutex mutex_;
    std::map<int, fs::path> folders_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::start(const fs::path& top, std::function<void()> changed) {
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return nullptr;
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        ::close(inotify);
        return nullptr;
    }
    auto watch = std::make_unique<InotifyWatch>(inotify, stop, std::move(changed));
    watch->add_tree(top);
    watch->run();
    return watch;
}

}  // namespace kiv
