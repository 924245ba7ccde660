// The command's platform layer on Windows: the UTF-16 command line read with
// CommandLineToArgvW, UTF-8 shown on a console through WriteConsoleW, and
// --exec through cmd.exe, which reads its command line its own way.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <iostream>
#include <streambuf>
#include <thread>
#include <utility>

#include <kiv/text/text.hpp>

#include "cli/platform.hpp"

namespace kiv::cli {
namespace {

// Unless told to fail, WideCharToMultiByte turns an unpaired surrogate into
// U+FFFD, and MultiByteToWideChar an ill-formed sequence.
std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }
    void reset() noexcept {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// UTF-8 written to a console as UTF-16: as bytes it would be read in the
// console's code page, and a folder named in Greek would show as noise. A
// sequence cut by a flush waits for its rest.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        return n;
    }

    int sync() override {
        const std::size_t whole = complete_length(pending_);
        const std::wstring text = to_wide(std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
        DWORD written = 0;
        return text.empty() || ::WriteConsoleW(console_, text.data(), static_cast<DWORD>(text.size()),
                                               &written, nullptr)
                   ? 0
                   : -1;
    }

private:
    // The length of `text` without an incomplete sequence at its end.
    static std::size_t complete_length(std::string_view text) {
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
            const auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? text.size() - back : text.size();
        }
        return text.size();
    }

    HANDLE console_;
    std::string pending_;
};

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// ---- the person's command -------------------------------------------------

std::wstring_view variable_name(std::wstring_view entry) {
    // The hidden per-drive entries ("=C:=C:\work") start with '='.
    return entry.substr(0, entry.find(L'=', 1));
}

int compare_names(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE);
}

// Our environment without the names `env` sets, then `env`, sorted by name
// without regard to case, as Windows keeps an environment block.
std::wstring environment_block(const GitEnvironment& env) {
    std::vector<std::wstring> set;
    for (const auto& [name, value] : env) set.push_back(to_wide(name) + L'=' + to_wide(value));
    const auto overridden = [&](std::wstring_view entry) {
        return std::any_of(set.begin(), set.end(), [&](const std::wstring& s) {
            return compare_names(variable_name(s), variable_name(entry)) == CSTR_EQUAL;
        });
    };
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1)
            if (!overridden(p)) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    entries.insert(entries.end(), set.begin(), set.end());
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const std::wstring& e : entries) out.append(e).push_back(L'\0');
    if (out.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

std::wstring system_program(std::wstring_view name) {
    std::wstring folder(MAX_PATH, L'\0');
    const UINT n = ::GetSystemDirectoryW(folder.data(), MAX_PATH);
    folder.resize(n > 0 && n < MAX_PATH ? n : 0);
    return (folder.empty() ? std::wstring(L"C:\\Windows\\System32") : folder) + L'\\' + std::wstring(name);
}

// Only the handles listed are inherited, whatever else of kiv's is
// inheritable at the time.
class InheritList {
public:
    explicit InheritList(std::initializer_list<HANDLE> handles) : handles_(handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<std::byte> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends everything in it when kiv's handle closes, kiv's end
// included, so that a person's command never outlives the watch.
Handle make_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        job.reset();
    return job;
}

// The shell started suspended until it is in the job, with no console
// window; standard input and output the null device, standard error `err`.
Handle start_shell(const std::string& command, const GitEnvironment& env, HANDLE job, HANDLE null_device,
                   HANDLE err) {
    const std::wstring shell = system_program(L"cmd.exe");
    // What follows /c is the command as typed at cmd's prompt, and /s takes
    // away the outer quotes whatever the command holds. run_command would
    // quote it as programs of the C runtime read their arguments, which
    // cmd.exe does not: every quote in it would reach cmd with a backslash.
    // /d: no AutoRun command from the registry runs first.
    std::wstring line = L"cmd.exe /d /s /c \"" + to_wide(command) + L"\"";
    std::wstring environment = environment_block(env);
    const InheritList inherit({null_device, err});
    if (inherit.get() == nullptr) return {};
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device;
    startup.StartupInfo.hStdOutput = null_device;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = inherit.get();
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                          nullptr, &startup.StartupInfo, &info))
        return {};
    Handle process(info.hProcess);
    const Handle thread(info.hThread);
    if (!::AssignProcessToJobObject(job, process.get()) || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        ::TerminateProcess(process.get(), 1);
        return {};
    }
    return process;
}

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Only when memory runs out: the C runtime's reading, in the code page.
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

void prepare_console() {
    // Never deleted: the streams are flushed at exit, after the objects of
    // this file would be gone.
    if (const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE); is_console(out))
        std::cout.rdbuf(new ConsoleBuffer(out));
    if (const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE); is_console(err))
        std::cerr.rdbuf(new ConsoleBuffer(err));
}

std::tm local_tm(std::time_t t) {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

std::expected<void, GitRunError> run_shell_command(const std::string& command,
                                                   std::chrono::nanoseconds limit,
                                                   const GitEnvironment& env) {
    const auto not_started = std::unexpected(GitRunError{GitRunError::SpawnFailed{}});
    // A NUL would cut the command short on the command line.
    if (command.find('\0') != std::string::npos) return not_started;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                           OPEN_EXISTING, 0, nullptr));
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!null_device || !::CreatePipe(&read_end, &write_end, &inheritable, 0)) return not_started;
    const Handle err_read(read_end);
    Handle err_write(write_end);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    const Handle job = make_job();
    if (!job) return not_started;
    const Handle shell = start_shell(command, env, job.get(), null_device.get(), err_write.get());
    // From here only the shell and what it starts hold the writing end.
    err_write.reset();
    if (!shell) return not_started;

    std::string err_text;
    std::thread reader([&] {
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(err_read.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) err_text.append(buffer, n);
    });
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    const bool in_time =
        ::WaitForSingleObject(shell.get(), static_cast<DWORD>(std::clamp<std::int64_t>(wait, 0, INFINITE - 1))) ==
        WAIT_OBJECT_0;
    // What the command left running ends with it, as with run_command on
    // Windows; at the limit the command too. That closes the pipe's last
    // writers, so the reader ends.
    ::TerminateJobObject(job.get(), 1);
    reader.join();
    if (!in_time) return std::unexpected(GitRunError{GitRunError::Timeout{}});
    DWORD code = 0;
    if (!::GetExitCodeProcess(shell.get(), &code))
        return std::unexpected(GitRunError{GitRunError::Io{std::error_code(static_cast<int>(::GetLastError()),
                                                                          std::system_category())}});
    if (code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(std::move(err_text)),
                                                                static_cast<int>(code), 0}});
    return {};
}

std::string_view help_footer() {
    return "Settings: settings.json in %KIV_HOME%, else %LOCALAPPDATA%\\kiv.\n"
           "See also: README.md beside kiv.exe";
}

}  // namespace kiv::cli
