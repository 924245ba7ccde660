// The requests on Windows: Ctrl-C and Ctrl-Break stop, as SIGINT does on
// Linux, and so do closing the console, logging off and shutting down, as
// SIGTERM does. Windows runs the console handler on a thread of its own for
// each event, so the handler only flags and wakes the watch. There is no
// SIGHUP: "sync now" is a named event, Local\kiv-sync-now-<process id>,
// that anything in the person's session may set.
#include <windows.h>

#include <string>
#include <thread>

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
            served->stop();
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void RequestHub::start_serving() {
    served = this;
    // A kiv started in a new process group has Ctrl-C turned off; a person
    // pressing it still means it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
    const std::wstring name = L"Local\\kiv-sync-now-" + std::to_wstring(::GetCurrentProcessId());
    // Without the event the watch still pulls at its interval.
    const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (event == nullptr) return;
    std::thread([this, event] {
        while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) sync_now();
    }).detach();
}

}  // namespace kiv::cli
