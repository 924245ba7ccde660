// kivw.exe: runs kiv.exe, from its own folder, with no console window and
// its output appended to a log, for the watch that Windows starts at logon
// (a console program started there would open a window of its own).
//   kivw.exe --log FILE ARGUMENTS...
// One runs at a time in a logon session: it holds the mutex
// Local\kiv-service-running while it runs, and a second one exits at once.
// Setting the event Local\kiv-service-stop (kiv service off does), or the
// session ending (logoff, shutdown), ends the watch as SIGTERM would, so it
// finishes the step under way; one that has not ended after a grace is
// killed. What it did is in the log. Exits with kiv.exe's exit status.
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    line += L" \"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

std::wstring own_folder() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    const auto slash = buffer.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : buffer.substr(0, slash);
}

// A log that has grown past a few megabytes starts afresh, the last one kept
// beside it, so a watch that runs for months never fills the disk.
void rotate(const std::wstring& log) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data)) return;
    const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > 4ull * 1024 * 1024) ::MoveFileExW(log.c_str(), (log + L".old").c_str(), MOVEFILE_REPLACE_EXISTING);
}

void create_parent(const std::wstring& file) {
    const auto slash = file.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0) return;
    const std::wstring parent = file.substr(0, slash);
    if (::CreateDirectoryW(parent.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return;
    create_parent(parent);
    ::CreateDirectoryW(parent.c_str(), nullptr);
}

// A security descriptor that lets this person alone at the objects made
// with it, this person their owner (kiv.exe checks the owner): another
// user in the same session (a `runas` console) can neither set them nor
// wait on them. Null when the system will not say who this is.
PSECURITY_DESCRIPTOR this_user_only() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool known = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!known || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        return nullptr;
    const std::wstring sddl = std::wstring(L"O:") + sid + L"D:P(A;;GA;;;" + sid + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

// The watch as it runs, for the wait in wmain and for the window procedure.
struct Watch {
    HANDLE process = nullptr;
    // Set, the watch finishes its step and exits (src/cli/signals_win32.cpp).
    HANDLE stop = nullptr;
    HANDLE log = nullptr;
};
Watch watch;

void log_line(const std::string& text) {
    const std::string line = "kivw: " + text + "\r\n";
    DWORD written = 0;
    ::WriteFile(watch.log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Asks the watch to end and waits for it: it finishes the pull under way,
// and a slow fetch gets this long; after that it is killed, which may leave
// what the pull had set aside for the next watch to take back.
void end_watch(const std::string& why) {
    log_line("stopping the watch (" + why + ")");
    ::SetEvent(watch.stop);
    if (::WaitForSingleObject(watch.process, 30000) == WAIT_OBJECT_0) {
        DWORD status = 1;
        ::GetExitCodeProcess(watch.process, &status);
        log_line("the watch stopped (exit status " + std::to_string(status) + ")");
        return;
    }
    log_line("the watch did not stop within 30 s; killing it");
    ::TerminateProcess(watch.process, 1);
    ::WaitForSingleObject(watch.process, 10000);
}

// A process without a window hears nothing of a logoff or a shutdown: the
// system ends it. Nor does kiv.exe's console handler (kiv.exe loads
// user32, and Windows then sends it no CTRL_LOGOFF_EVENT). So this hidden
// window answers WM_QUERYENDSESSION with yes, and at WM_ENDSESSION for an
// ending session lets the watch finish before it returns, after which
// Windows may end this process at any time.
LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION: return TRUE;
        case WM_ENDSESSION:
            if (wparam && ::WaitForSingleObject(watch.process, 0) != WAIT_OBJECT_0) {
                // What Windows shows the person while the pull finishes.
                ::ShutdownBlockReasonCreate(window, L"kiv is finishing a pull");
                end_watch((lparam & ENDSESSION_LOGOFF) != 0    ? "logging off"
                          : (lparam & ENDSESSION_CLOSEAPP) != 0 ? "asked to close"
                                                                : "shutting down");
                ::ShutdownBlockReasonDestroy(window);
            }
            return 0;
        default: return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

// A top-level window, never shown: a message-only one hears no end of the
// session. Without it the watch still stops when asked; nothing more.
HWND make_window() {
    WNDCLASSW kind{};
    kind.lpfnWndProc = &on_message;
    kind.hInstance = ::GetModuleHandleW(nullptr);
    kind.lpszClassName = L"kivw";
    if (::RegisterClassW(&kind) == 0) return nullptr;
    return ::CreateWindowExW(0, L"kivw", L"kiv watch", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, kind.hInstance,
                             nullptr);
}

// Serves the window until the watch ends, or the stop event is set.
void serve(HANDLE stop_service) {
    const HANDLE waits[] = {watch.process, stop_service};
    const DWORD count = stop_service != nullptr ? 2 : 1;
    for (;;) {
        const DWORD woke = ::MsgWaitForMultipleObjects(count, waits, FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0 + count) {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
            continue;
        }
        if (woke == WAIT_OBJECT_0 + 1) end_watch("asked to stop");
        return;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || std::wstring(argv[1]) != L"--log") return 2;
    const std::wstring log = argv[2];
    PSECURITY_DESCRIPTOR descriptor = this_user_only();
    SECURITY_ATTRIBUTES private_to_user{sizeof private_to_user, descriptor, FALSE};
    const HANDLE running = ::CreateMutexW(&private_to_user, TRUE, L"Local\\kiv-service-running");
    if (running == nullptr) return 1;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    const HANDLE stop_service = ::CreateEventW(&private_to_user, TRUE, FALSE, L"Local\\kiv-service-stop");

    create_parent(log);
    rotate(log);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 1;
    watch.log = out;

    const std::wstring program = own_folder() + L"\\kiv.exe";
    std::wstring line = L"\"" + program + L"\"";
    for (int i = 3; i < argc; ++i) append_quoted(line, argv[i]);
    // The watch inherits the log and the null device, and nothing else of
    // whatever started this launcher.
    HANDLE inherited[] = {in, out};
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_buffer(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) ||
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        return 1;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // A console of its own that no window shows. Suspended, until its stop
    // event stands under its process id.
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                          nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) {
        log_line("cannot start kiv.exe (error " + std::to_string(::GetLastError()) + ")");
        return 1;
    }
    ::CloseHandle(in);
    watch.process = pi.hProcess;
    // Made before the watch runs, so the name is this launcher's event when
    // the watch opens it; one that stands already was made by someone else,
    // who could stop the watch at will: the watch does not run.
    const std::wstring stop_name = L"Local\\kiv-watch-stop-" + std::to_wstring(pi.dwProcessId);
    watch.stop = ::CreateEventW(&private_to_user, TRUE, FALSE, stop_name.c_str());
    if (watch.stop == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        log_line("cannot make the watch's stop event (error " + std::to_string(::GetLastError()) + ")");
        ::TerminateProcess(pi.hProcess, 1);
        return 1;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    if (make_window() == nullptr)
        log_line("no window to hear the end of the session (error " + std::to_string(::GetLastError()) +
                 "): at logoff Windows ends the watch without a word");
    serve(stop_service);
    DWORD status = 1;
    ::GetExitCodeProcess(pi.hProcess, &status);
    // The stop event goes before the mutex does, so that the next launcher
    // makes an event of its own, never one that is set already.
    if (stop_service != nullptr) ::CloseHandle(stop_service);
    ::ReleaseMutex(running);
    return static_cast<int>(status);
}
