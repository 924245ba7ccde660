// The Windows build of the fake git, for fault injection under Windows (and
// Wine). Copied first on PATH as "git.exe"; environment variables choose what
// it does, in this order (texts are read as UTF-16 and used as UTF-8):
//   FAKE_GIT_HELPER_SLEEP_MS=n   be the helper below: sleep n ms, exit
//   FAKE_GIT_LOG=path            append the arguments (tab-separated) as a line
//   FAKE_GIT_ARGS_FILE=path      write each argument followed by a NUL byte;
//                                exit 99 when the C runtime's reading of the
//                                command line and CommandLineToArgvW's differ
//   FAKE_GIT_REJECT=arg          exit 129 with a usage error when arg is given
//   FAKE_GIT_GRANDCHILD_MS=n     leave a child (this program again) holding
//                                the pipes for n ms
//   FAKE_GIT_PIDFILE=path        write the pid of that child there
//   FAKE_GIT_CLOSE_STDIN=1       close standard input without reading it
//   FAKE_GIT_PRINT_ENV=A,B       print "A=value" (or "A unset") for each name, one a line
//   FAKE_GIT_ECHO_STDIN=1        copy standard input to standard output
//   FAKE_GIT_STDOUT / _STDERR    text to write to either output
//   FAKE_GIT_STDOUT_HEX / _STDERR_HEX   bytes to write, in hex ("61ff62"),
//                                for bytes no UTF-16 variable can carry
//   FAKE_GIT_STDOUT_BYTES / _STDERR_BYTES=n   write n bytes of 'x'
//   FAKE_GIT_COUNT_STDIN=path    close both outputs, wait 100 ms (so the caller
//                                sees both end), read standard input to its
//                                end and write the byte count there
//   FAKE_GIT_TRICKLE_MS=n        write "." to standard error every 200 ms for n ms
//                                (a slow but live transfer)
//   FAKE_GIT_SLEEP_MS=n          sleep before exiting
//   FAKE_GIT_EXIT=n              exit status (default 0)
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"

namespace {

std::string utf8(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::optional<std::string> env(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    return utf8(value);
}

long env_number(const wchar_t* name) {
    const auto v = env(name);
    return v ? std::strtol(v->c_str(), nullptr, 10) : 0;
}

HANDLE std_handle(DWORD which) { return ::GetStdHandle(which); }

void write_all(HANDLE h, const char* data, std::size_t n) {
    while (n > 0) {
        DWORD w = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
        if (!::WriteFile(h, data, chunk, &w, nullptr) || w == 0) return;
        data += w;
        n -= w;
    }
}

void write_text(HANDLE h, std::string_view text) { write_all(h, text.data(), text.size()); }

void write_repeated(HANDLE h, long count) {
    const std::string block(1 << 16, 'x');
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<long>(count, static_cast<long>(block.size())));
        write_all(h, block.data(), n);
        count -= static_cast<long>(n);
    }
}

void write_file(const std::string& file, std::string_view bytes, bool append) {
    const HANDLE h = ::CreateFileW(wide(file).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    write_text(h, bytes);
    ::CloseHandle(h);
}

// The arguments as the C runtime read them, checked against the shell's
// reading of the same command line: the runner's quoting must satisfy both.
bool write_arguments(int argc, wchar_t** argv, const std::string& file) {
    int count = 0;
    wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    bool same = shell != nullptr && count == argc;
    std::string bytes;
    for (int i = 1; i < argc; ++i) {
        if (same && std::wcscmp(shell[i], argv[i]) != 0) same = false;
        bytes += utf8(argv[i]);
        bytes += '\0';
    }
    ::LocalFree(shell);
    write_file(file, bytes, false);
    return same;
}

// This program again, as a helper that inherits our standard handles and
// sleeps: a stand-in for the real git that a git.exe wrapper starts.
void leave_child(long ms) {
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
    ::SetEnvironmentVariableW(L"FAKE_GIT_GRANDCHILD_MS", nullptr);
    ::SetEnvironmentVariableW(L"FAKE_GIT_HELPER_SLEEP_MS", std::to_wstring(ms).c_str());
    std::wstring line = L"\"" + self + L"\" helper";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = std_handle(STD_INPUT_HANDLE);
    startup.hStdOutput = std_handle(STD_OUTPUT_HANDLE);
    startup.hStdError = std_handle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info))
        return;
    if (const auto file = env(L"FAKE_GIT_PIDFILE"))
        write_file(*file, std::to_string(info.dwProcessId) + "\n", false);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
}

void print_env(std::string_view names) {
    std::string text;
    while (!names.empty()) {
        const std::size_t comma = std::min(names.find(','), names.size());
        const std::string name(names.substr(0, comma));
        const auto value = env(wide(name).c_str());
        text += value ? name + "=" + *value + "\n" : name + " unset\n";
        names.remove_prefix(std::min(comma + 1, names.size()));
    }
    write_text(std_handle(STD_OUTPUT_HANDLE), text);
}

void close_std(DWORD which) {
    ::CloseHandle(std_handle(which));
    ::SetStdHandle(which, nullptr);
}

long copy_stdin(HANDLE to) {
    char buf[65536];
    long total = 0;
    DWORD n = 0;
    while (::ReadFile(std_handle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
        if (to != nullptr) write_all(to, buf, n);
        total += static_cast<long>(n);
    }
    return total;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const long ms = env_number(L"FAKE_GIT_HELPER_SLEEP_MS")) {
        ::Sleep(static_cast<DWORD>(ms));
        return 0;
    }
    if (const auto log = env(L"FAKE_GIT_LOG")) {
        std::string line;
        for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + utf8(argv[i]);
        write_file(*log, line + "\n", true);
    }
    if (const auto file = env(L"FAKE_GIT_ARGS_FILE"))
        if (!write_arguments(argc, argv, *file)) return 99;
    if (const auto reject = env(L"FAKE_GIT_REJECT")) {
        for (int i = 1; i < argc; ++i) {
            if (utf8(argv[i]) == *reject) {
                write_text(std_handle(STD_ERROR_HANDLE), "error: unknown option `" + *reject + "'\n");
                return 129;
            }
        }
    }
    if (const long ms = env_number(L"FAKE_GIT_GRANDCHILD_MS")) leave_child(ms);
    if (env(L"FAKE_GIT_CLOSE_STDIN")) close_std(STD_INPUT_HANDLE);
    if (const auto names = env(L"FAKE_GIT_PRINT_ENV")) print_env(*names);
    if (env(L"FAKE_GIT_ECHO_STDIN")) copy_stdin(std_handle(STD_OUTPUT_HANDLE));
    const HANDLE out = std_handle(STD_OUTPUT_HANDLE);
    const HANDLE err = std_handle(STD_ERROR_HANDLE);
    if (const auto text = env(L"FAKE_GIT_STDOUT")) write_text(out, *text);
    if (const auto text = env(L"FAKE_GIT_STDERR")) write_text(err, *text);
    if (const auto hex = env(L"FAKE_GIT_STDOUT_HEX")) write_text(out, from_hex(*hex));
    if (const auto hex = env(L"FAKE_GIT_STDERR_HEX")) write_text(err, from_hex(*hex));
    write_repeated(out, env_number(L"FAKE_GIT_STDOUT_BYTES"));
    write_repeated(err, env_number(L"FAKE_GIT_STDERR_BYTES"));
    if (const auto file = env(L"FAKE_GIT_COUNT_STDIN")) {
        close_std(STD_OUTPUT_HANDLE);
        close_std(STD_ERROR_HANDLE);
        ::Sleep(100);
        write_file(*file, std::to_string(copy_stdin(nullptr)), false);
    }
    for (long left = env_number(L"FAKE_GIT_TRICKLE_MS"); left > 0; left -= 200) {
        write_text(err, ".");
        ::Sleep(200);
    }
    if (const long ms = env_number(L"FAKE_GIT_SLEEP_MS")) ::Sleep(static_cast<DWORD>(ms));
    return static_cast<int>(env_number(L"FAKE_GIT_EXIT"));
}
