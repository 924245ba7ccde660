// Windows side of the awake watch: NotifyAddrChange signals an event when
// an address of the machine's changes, waited on beside an event that ends
// the thread; the tick count (which counts a sleep) and the unbiased
// interrupt time (which does not) are compared each time the wait returns,
// at least every awake_clock_check.
#include <kiv/sync/awake_watch.hpp>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace kiv {
namespace {

class WindowsAwakeWatch final : public AwakeWatch {
public:
    WindowsAwakeWatch(HANDLE stop, HANDLE changed, std::function<void(AwakeNews)> told)
        : stop_(stop), changed_(changed), told_(std::move(told)), thread_([this] { serve(); }) {}

    ~WindowsAwakeWatch() override {
        ::SetEvent(stop_);
        thread_.join();
        ::CloseHandle(stop_);
        ::CloseHandle(changed_);
    }

    bool hears_network() const override { return listening_; }

private:
    // Asks for the next address change; false when the API is not there.
    bool listen() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = changed_;
        HANDLE ignored = nullptr;
        const DWORD r = ::NotifyAddrChange(&ignored, &overlapped_);
        return r == ERROR_IO_PENDING;
    }

    void serve() {
        listening_ = listen();
        std::chrono::nanoseconds asleep = time_asleep_so_far();
        const std::array<HANDLE, 2> handles{stop_, changed_};
        for (;;) {
            const DWORD r = ::WaitForMultipleObjects(listening_ ? 2 : 1, handles.data(), FALSE,
                                                     static_cast<DWORD>(std::chrono::milliseconds(awake_clock_check).count()));
            if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
            const std::chrono::nanoseconds now_asleep = time_asleep_so_far();
            if (slept_between(asleep, now_asleep)) told_(AwakeNews::Woke);
            asleep = now_asleep;
            if (r == WAIT_OBJECT_0 + 1) {
                told_(AwakeNews::NetworkChanged);
                listening_ = listen();
            }
        }
        if (listening_) ::CancelIPChangeNotify(&overlapped_);
    }

    HANDLE stop_;
    HANDLE changed_;
    std::function<void(AwakeNews)> told_;
    OVERLAPPED overlapped_{};
    std::atomic<bool> listening_{false};
    std::thread thread_;
};

}  // namespace

std::chrono::nanoseconds time_asleep_so_far() noexcept {
    ULONGLONG unbiased = 0;  // 100 ns units, without the time asleep
    ::QueryUnbiasedInterruptTime(&unbiased);
    const auto awake = std::chrono::nanoseconds(static_cast<std::int64_t>(unbiased) * 100);
    return std::chrono::milliseconds(static_cast<std::int64_t>(::GetTickCount64())) - awake;
}

std::unique_ptr<AwakeWatch> AwakeWatch::start(std::function<void(AwakeNews)> told) {
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stop == nullptr || changed == nullptr) {
        if (stop != nullptr) ::CloseHandle(stop);
        if (changed != nullptr) ::CloseHandle(changed);
        return nullptr;
    }
    return std::make_unique<WindowsAwakeWatch>(stop, changed, std::move(told));
}

}  // namespace kiv
