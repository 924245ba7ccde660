// `kiv service` on Windows: a value under HKCU's Run key, which Windows runs
// at each logon of this person, with no administrator rights (a logon task
// of the Task Scheduler may need them, and a Startup-folder shortcut is a
// file a person can move or copy by accident). The value starts kivw.exe,
// the windowless launcher beside kiv.exe, which runs the watch with no
// console window and its output appended to %LOCALAPPDATA%\kiv\watch.log.
// kivw.exe holds a named mutex while it runs and ends the watch when a
// named event is set: that is how status tells it runs and off stops it.
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cwctype>
#include <iostream>
#include <optional>

#include <kiv/text/shown.hpp>

#include "cli/output.hpp"
#include "cli/service.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* run_value = L"kiv";
// The names kivw.exe creates; Local\ is this logon session's.
constexpr const wchar_t* running_mutex = L"Local\\kiv-service-running";
constexpr const wchar_t* stop_event = L"Local\\kiv-service-stop";

std::string utf8(const std::wstring& wide) {
    const fs::path p(wide);
    const std::u8string u = p.u8string();
    return {u.begin(), u.end()};
}

std::wstring wide(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

std::optional<fs::path> own_program() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    buffer.resize(n);
    return fs::path(buffer);
}

std::optional<fs::path> log_file() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    buffer.resize(n);
    const fs::path folder(buffer);
    if (!folder.is_absolute()) return std::nullopt;
    return folder / L"kiv" / L"watch.log";
}

std::optional<std::wstring> read_run_value() {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, run_key, run_value, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_CURRENT_USER, run_key, run_value, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

bool watch_running() {
    const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, running_mutex);
    if (mutex == nullptr) return false;
    ::CloseHandle(mutex);
    return true;
}

bool same_path(std::wstring a, std::wstring b) {
    for (auto* s : {&a, &b})
        for (auto& c : *s) c = static_cast<wchar_t>(std::towlower(c == L'/' ? L'\\' : c));
    return a == b;
}

// When the launcher of this install that runs now was started, in local
// time; nothing when none runs or the system will not say.
std::optional<std::string> launcher_started(const fs::path& launcher) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> started;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !started; more = ::Process32NextW(snapshot, &entry)) {
        if (!same_path(entry.szExeFile, L"kivw.exe")) continue;
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        wchar_t image[32768];
        DWORD size = static_cast<DWORD>(std::size(image));
        FILETIME created{}, exited{}, kernel{}, user{};
        if (::QueryFullProcessImageNameW(process, 0, image, &size) && same_path(image, launcher.wstring()) &&
            ::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
            // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
            const auto ticks = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
            const auto seconds = static_cast<long long>(ticks / 10000000ull) - 11644473600ll;
            started = local_time(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return started;
}

// Starts the line as Windows would at logon, without waiting for it.
bool start_now(const std::wstring& line) {
    std::wstring command = line;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Out of the job of whatever started kiv (a terminal's, an installer's)
    // where that job allows it, so the watch outlives it as at logon.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi) &&
        !::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                          &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

// Asks the running watch to end, as SIGTERM would, and waits until its
// launcher has gone: kivw.exe sets the watch's own stop event, so the watch
// finishes its step and exits, and kills it only after a grace of 30 s.
bool stop_running_watch() {
    const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, running_mutex);
    if (mutex == nullptr) return true;
    if (const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event)) {
        ::SetEvent(event);
        ::CloseHandle(event);
    }
    const DWORD waited = ::WaitForSingleObject(mutex, 60000);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

struct Places {
    fs::path launcher;
    fs::path log;
    std::wstring line;
};

// Where things are; with `tell`, why not when they cannot be found.
std::optional<Places> places(bool tell) {
    const auto self = own_program();
    const auto log = log_file();
    if (!self) {
        if (tell) std::cerr << "kiv: error: cannot tell where kiv.exe itself is\n";
        return std::nullopt;
    }
    if (!log) {
        if (tell)
            std::cerr << "kiv: error: LOCALAPPDATA is not set to an absolute folder, so kiv has nowhere for the "
                         "watch's log\n";
        return std::nullopt;
    }
    Places p{self->parent_path() / L"kivw.exe", *log, {}};
    p.line = wide(windows_run_line(utf8(p.launcher.wstring()), utf8(p.log.wstring())));
    return p;
}

int service_on(const Places& p) {
    std::error_code ec;
    if (!fs::exists(p.launcher, ec)) {
        std::cerr << "kiv: error: " << path_shown(p.launcher)
                  << " is missing: it runs the watch without a window; install kiv again\n";
        return exit_failed;
    }
    fs::create_directories(p.log.parent_path(), ec);
    const auto bytes = static_cast<DWORD>((p.line.size() + 1) * sizeof(wchar_t));
    if (const LSTATUS s = ::RegSetKeyValueW(HKEY_CURRENT_USER, run_key, run_value, REG_SZ, p.line.c_str(), bytes);
        s != ERROR_SUCCESS) {
        std::cerr << "kiv: error: cannot write HKEY_CURRENT_USER\\" << utf8(run_key) << " (error " << s << ")\n";
        return exit_failed;
    }
    // A watch of an older line goes first, so the one running is the one
    // the next logon starts.
    stop_running_watch();
    if (!start_now(p.line)) {
        std::cerr << "kiv: error: the watch is set to start at logon, but cannot start now (error "
                  << ::GetLastError() << ")\n";
        return exit_failed;
    }
    std::cout << "kiv service is on: 'kiv watch --all' runs now, without a window, and at each logon.\n"
                 "Its log: "
              << path_shown(p.log) << '\n';
    return exit_ok;
}

int service_off(const Places& p) {
    const LSTATUS s = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, run_value);
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
        std::cerr << "kiv: error: cannot remove the value 'kiv' of HKEY_CURRENT_USER\\" << utf8(run_key)
                  << " (error " << s << ")\n";
        return exit_failed;
    }
    if (!stop_running_watch()) {
        std::cerr << "kiv: error: the watch no longer starts at logon, but it did not stop within a minute\n";
        return exit_failed;
    }
    std::cout << (s == ERROR_FILE_NOT_FOUND ? "kiv service is off already.\n"
                                            : "kiv service is off: the watch is stopped and no longer starts at logon.\n");
    (void)p;
    return exit_ok;
}

int service_status(const Places& p) {
    const auto value = read_run_value();
    const bool running = watch_running();
    if (!value)
        std::cout << "kiv service: off\n";
    else
        std::cout << "kiv service: on (HKEY_CURRENT_USER\\" << utf8(run_key) << ", value 'kiv')\n";
    if (value && *value != p.line)
        std::cout << "  (it runs " << kiv::shown_text(utf8(*value)) << "; 'kiv service on' sets it anew)\n";
    if (!running)
        std::cout << "not running\n";
    else if (const auto since = launcher_started(p.launcher))
        std::cout << "running since " << *since << '\n';
    else
        std::cout << "running\n";
    std::cout << "log: " << path_shown(p.log) << '\n';
    if (!value) std::cout << "Turn it on with: kiv service on\n";
    return exit_ok;
}

}  // namespace

ServiceState service_state() {
    ServiceState state;
    state.on = read_run_value().has_value();
    state.running = watch_running();
    if (!state.on && !*state.running) return {};
    if (const auto p = *state.running ? places(false) : std::nullopt)
        if (const auto since = launcher_started(p->launcher)) state.since = *since;
    return state;
}

int run_service(const ServiceArgs& args) {
    const auto p = places(true);
    if (!p) return exit_failed;
    if (args.action == "on") return service_on(*p);
    if (args.action == "off") return service_off(*p);
    return service_status(*p);
}

}  // namespace kiv::cli
