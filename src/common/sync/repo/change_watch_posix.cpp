// Linux side of the change watch: one inotify watch a folder, the git
// directory left out, new folders watched as they appear. A thread polls
// the inotify descriptor and an eventfd that ends it.
#include <kiv/sync/change_watch.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    bool whole() const override { return local_ && !incomplete_.load(); }
    void set_local(bool local) { local_ = local; }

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
    bool local_ = false;
    std::mutex mutex_;
    std::map<int, fs::path> folders_;
    std::thread thread_;
};

// The file systems whose changes all pass through this machine's kernel,
// and so reach inotify: the disk ones and the memory ones. Any other (NFS,
// SMB, FUSE, 9p and the like) may change under it unseen, or is unknown.
bool local_file_system(const fs::path& top) {
    struct statfs info {};
    if (::statfs(top.c_str(), &info) != 0) return false;
    constexpr std::array<unsigned long, 14> local{
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0xF2F52010,  // f2fs
        0x794C7630,  // overlayfs
        0x2FC12FC1,  // zfs
        0x3153464A,  // jfs
        0x52654973,  // reiserfs
        0xCA451A4E,  // bcachefs
        0x2011BAB0,  // exfat
        0x4D44,      // vfat
        0x7366746E,  // ntfs3
        0x858458F6,  // ramfs
    };
    const auto type = static_cast<unsigned long>(info.f_type);
    return std::find(local.begin(), local.end(), type) != local.end();
}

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
    watch->set_local(local_file_system(top));
    watch->add_tree(top);
    watch->run();
    return watch;
}

}  // namespace kiv
