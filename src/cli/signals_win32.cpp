// The requests on Windows: Ctrl-C and Ctrl-Break stop, as SIGINT does on
// Linux, and so do closing the console, logging off and shutting down, as
// SIGTERM does. Windows runs the console handler on a thread of its own for
// each event, so the handler only flags and wakes the watch. There is no
// SIGHUP: "sync now" is a named event, Local\kiv-sync-now-<process id>,
// that anything in the person's session may set.
// A watch that kivw.exe runs has a console no one sees and no Ctrl-Break
// reaches, so kivw.exe made an event for it, Local\kiv-watch-stop-<process
// id>, before this process ran at all: setting it stops the watch as
// SIGTERM does.
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/signals.hpp"

namespace kiv::cli {
namespace {

RequestHub* served = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            served->stop();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows ends the process once the handler returns, or after a
            // few seconds at the latest. Until then the watch may finish its
            // pull; main returning ends the process, this thread with it.
            // The launcher may ask as well for the same logoff: that is no
            // second stop.
            served->stop_after_step();
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

// Whether the user of this process owns `object`: kivw.exe gives its events
// this person as their owner. An event of that name that another user made
// in the same session (a `runas` console) is not taken as a request.
bool owned_by_this_user(HANDLE object) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool known = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    if (!known) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const bool same = owner != nullptr && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    ::LocalFree(descriptor);
    return same;
}

// The launcher's stop event for this process, or nothing when kiv runs
// from a console (or the event is not this person's).
HANDLE launcher_stop_event() {
    const std::wstring name = L"Local\\kiv-watch-stop-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE event = ::OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str());
    if (event == nullptr) return nullptr;
    if (owned_by_this_user(event)) return event;
    ::CloseHandle(event);
    return nullptr;
}

}  // namespace

void RequestHub::start_serving() {
    served = this;
    // A kiv started in a new process group has Ctrl-C turned off; a person
    // pressing it still means it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
    if (const HANDLE stop_event = launcher_stop_event())
        std::thread([this, stop_event] {
            if (::WaitForSingleObject(stop_event, INFINITE) == WAIT_OBJECT_0) stop_after_step();
        }).detach();
    const std::wstring name = L"Local\\kiv-sync-now-" + std::to_wstring(::GetCurrentProcessId());
    // Without the event the watch still pulls at its interval.
    const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (event == nullptr) return;
    std::thread([this, event] {
        while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) sync_now();
    }).detach();
}

}  // namespace kiv::cli
