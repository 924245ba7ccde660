// kivw.exe: runs kiv.exe, from its own folder, with no console window and
// its output appended to a log, for the watch that Windows starts at logon
// (a console program started there would open a window of its own).
//   kivw.exe --log FILE ARGUMENTS...
// One runs at a time in a logon session: it holds the mutex
// Local\kiv-service-running while it runs, and a second one exits at once.
// Setting the event Local\kiv-service-stop ends the watch as Ctrl-Break
// would, so it finishes the pull under way; one that has not ended after a
// grace is killed. Exits with kiv.exe's exit status.
#include <windows.h>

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

// Ctrl-Break to the watch's own process group, sent from its console.
void ask_to_end(DWORD pid) {
    if (!::AttachConsole(pid)) return;
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
    ::FreeConsole();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || std::wstring(argv[1]) != L"--log") return 2;
    const std::wstring log = argv[2];
    const HANDLE running = ::CreateMutexW(nullptr, TRUE, L"Local\\kiv-service-running");
    if (running == nullptr) return 1;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\kiv-service-stop");

    create_parent(log);
    rotate(log);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 1;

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
    // A console of its own that no window shows, and a process group of its
    // own, so Ctrl-Break reaches the watch alone.
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                          nullptr, nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) {
        const std::string why = "kivw: cannot start kiv.exe (error " + std::to_string(::GetLastError()) + ")\r\n";
        DWORD written = 0;
        ::WriteFile(out, why.data(), static_cast<DWORD>(why.size()), &written, nullptr);
        return 1;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(out);
    ::CloseHandle(in);

    const HANDLE waits[] = {pi.hProcess, stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    if (::WaitForMultipleObjects(count, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        ask_to_end(pi.dwProcessId);
        // The watch finishes the pull under way; a slow fetch gets this long.
        if (::WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
            ::TerminateProcess(pi.hProcess, 1);
            ::WaitForSingleObject(pi.hProcess, 10000);
        }
    }
    DWORD status = 1;
    ::GetExitCodeProcess(pi.hProcess, &status);
    ::ReleaseMutex(running);
    return static_cast<int>(status);
}
