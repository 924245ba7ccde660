// Notifications on Windows: a balloon of a tray icon that kiv adds for the
// purpose and removes a few seconds later (Windows 10 and later show it as a
// toast). Shell_NotifyIconW needs no registration of the program, no COM and
// no shortcut in the Start menu, which a toast of its own would. Each balloon
// lives on a thread of its own, with a hidden window of that thread, so the
// watch never waits for the shell.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string_view>
#include <thread>

#include <kiv/text/shown.hpp>

#include "cli/notify.hpp"

namespace kiv::cli {
namespace {

// Long enough to read a line; the shell keeps the toast in its notification
// centre after the icon is gone.
constexpr std::chrono::milliseconds balloon_time{10'000};

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut short if need be,
// never between the halves of a surrogate pair.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
    std::size_t n = std::min(text.size(), N - 1);
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.copy(field, n);
    field[n] = L'\0';
}

// Shows the balloon until `balloon_time` has passed or `stop` is set,
// answering the window's messages meanwhile.
void show_balloon(HANDLE stop, UINT id, std::wstring title, std::wstring body, NoticeUrgency urgency) {
    HWND window = ::CreateWindowExW(0, L"STATIC", L"kiv", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = id;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    data.hIcon = ::LoadIconW(nullptr, urgency == NoticeUrgency::Critical ? IDI_WARNING : IDI_INFORMATION);
    copy_field(data.szTip, L"kiv");
    copy_field(data.szInfoTitle, title);
    copy_field(data.szInfo, body);
    data.dwInfoFlags = urgency == NoticeUrgency::Critical ? NIIF_WARNING : NIIF_INFO;
    // Without a shell's tray (a service's session, Wine without a desktop)
    // the icon is refused, and there is nothing to show.
    if (::Shell_NotifyIconW(NIM_ADD, &data)) {
        const auto end = std::chrono::steady_clock::now() + balloon_time;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
            const DWORD woke = ::MsgWaitForMultipleObjects(1, &stop, FALSE, static_cast<DWORD>(left.count()),
                                                           QS_ALLINPUT);
            if (woke != WAIT_OBJECT_0 + 1) break;
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        }
        ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
    ::DestroyWindow(window);
}

}  // namespace

struct Desktop::State {
    struct Shown {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    // Manual reset: once set, it ends every balloon still shown.
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::list<Shown> shown;
    UINT next_id = 1;
};

Desktop::Desktop() : state_(std::make_unique<State>()) {}

Desktop::~Desktop() {
    if (state_->stop != nullptr) ::SetEvent(state_->stop);
    for (auto& s : state_->shown) s.thread.join();
    if (state_->stop != nullptr) ::CloseHandle(state_->stop);
}

void Desktop::notify(const Notification& n) {
    // No taskbar, no desktop to show it on: a service's session, a
    // machine's console without a shell, Wine without a display. Asking
    // costs nothing, where making a window there can take seconds.
    if (state_->stop == nullptr || ::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) return;
    // Balloons shown and gone are reaped here: a watch runs for weeks.
    for (auto it = state_->shown.begin(); it != state_->shown.end();)
        if (it->done->load()) {
            it->thread.join();
            it = state_->shown.erase(it);
        } else {
            ++it;
        }
    State::Shown& s = state_->shown.emplace_back();
    try {
        s.thread = std::thread([stop = state_->stop, id = state_->next_id++, title = to_wide(shown_line(n.title, 63)),
                                body = to_wide(shown_line(n.body, 255)), urgency = n.urgency, done = s.done] {
            show_balloon(stop, id, title, body, urgency);
            done->store(true);
        });
    } catch (const std::system_error&) {
        // No thread for it: it is only a notification.
        state_->shown.pop_back();
    }
}

}  // namespace kiv::cli
