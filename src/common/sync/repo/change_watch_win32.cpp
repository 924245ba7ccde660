// Windows side of the change watch: one ReadDirectoryChangesW over the
// worktree's tree, overlapped, on a thread that also waits for the event
// that ends it. Changes inside the git directory are left out by name.
#include <kiv/sync/change_watch.hpp>

#include <windows.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr DWORD notify_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES;

// A path below the worktree's top that lies in its git directory.
bool in_git_dir(std::wstring_view name) {
    return name == L".git" || name.starts_with(L".git\\") || name.starts_with(L".GIT\\");
}

class DirectoryWatch final : public ChangeWatch {
public:
    DirectoryWatch(HANDLE folder, HANDLE stop, HANDLE done, std::function<void()> changed)
        : folder_(folder), stop_(stop), done_(done), changed_(std::move(changed)) {
        // The first read is asked for before start returns: from then on
        // the system keeps what changes, also between two reads.
        reading_ = read();
        thread_ = std::thread([this] { serve(); });
    }

    ~DirectoryWatch() override {
        ::SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        ::CloseHandle(folder_);
        ::CloseHandle(stop_);
        ::CloseHandle(done_);
    }

    bool take_changes() override { return dirty_.exchange(false) || blind_.load(); }
    bool whole() const override { return local_ && !blind_.load(); }
    void set_local(bool local) { local_ = local; }

private:
    // Asks for the next batch of changes; false when the folder cannot be
    // watched (any more).
    bool read() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = done_;
        ::ResetEvent(done_);
        return ::ReadDirectoryChangesW(folder_, buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(DWORD)),
                                       TRUE, notify_filter, nullptr, &overlapped_, nullptr) != 0;
    }

    void serve() {
        for (;;) {
            if (!reading_) {
                // Every look is a full one from here on.
                blind_ = true;
                dirty_ = true;
                changed_();
                ::WaitForSingleObject(stop_, INFINITE);
                return;
            }
            const HANDLE waits[2] = {done_, stop_};
            const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0) {
                ::CancelIoEx(folder_, &overlapped_);
                DWORD ignored = 0;
                ::GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
                return;
            }
            DWORD bytes = 0;
            const bool got = ::GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE) != 0;
            bool any = !got || bytes == 0;  // the buffer overflowed: what changed is unknown
            if (got)
                for (const auto* at = reinterpret_cast<const std::byte*>(buffer_.data()); bytes != 0;) {
                    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
                    const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
                    if (!in_git_dir(name)) any = true;
                    if (info->NextEntryOffset == 0) break;
                    at += info->NextEntryOffset;
                }
            reading_ = read();
            if (any) {
                dirty_ = true;
                changed_();
            }
        }
    }

    HANDLE folder_;
    HANDLE stop_;
    HANDLE done_;
    std::function<void()> changed_;
    // DWORD-aligned, as the API wants; 64 KiB is its limit over a network.
    std::vector<DWORD> buffer_ = std::vector<DWORD>(16 * 1024);
    OVERLAPPED overlapped_{};
    bool reading_ = false;
    std::atomic<bool> dirty_{true};
    // The folder can no longer be watched (a network share that dropped
    // the watch, for one): nothing is told any more.
    std::atomic<bool> blind_{false};
    bool local_ = false;
    std::thread thread_;
};

// A volume whose changes all pass through this machine: a disk of its
// own, a removable one, a RAM disk. On a network share the server tells
// only of the changes made from here, and what it cannot say is unknown.
bool local_volume(const fs::path& top) {
    std::vector<wchar_t> root(32768);
    if (!::GetVolumePathNameW(top.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
    const UINT type = ::GetDriveTypeW(root.data());
    return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::start(const fs::path& top, std::function<void()> changed) {
    const HANDLE folder = ::CreateFileW(top.c_str(), FILE_LIST_DIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return nullptr;
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr || done == nullptr) {
        if (stop != nullptr) ::CloseHandle(stop);
        if (done != nullptr) ::CloseHandle(done);
        ::CloseHandle(folder);
        return nullptr;
    }
    auto watch = std::make_unique<DirectoryWatch>(folder, stop, done, std::move(changed));
    watch->set_local(local_volume(top));
    return watch;
}

}  // namespace kiv
