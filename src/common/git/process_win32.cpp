// Windows implementation of the runner's process interface: CreateProcessW of
// a program we find on PATH ourselves, inside a job object that takes git and
// everything it starts down with it, with overlapped named pipes that one wait
// loop serves. One loop on the calling thread, rather than a reader thread per
// stream (and a writer for the input): under Wine the threads cost 1 to 4 %
// more per call of a quick git, since each costs milliseconds to start and
// join there, and they would add cross-thread state to the time-out path.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <kiv/fatal_error.hpp>
#include "git/process.hpp"
#include "win32/win32.hpp"

namespace kiv::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD pipe_buffer_size = 65536;

// The exit code of a process ended with its job. Nobody reads it as git's
// own: the flag of whoever ended the job turns the run into a timeout.
constexpr UINT terminated_exit_code = 1;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    [[nodiscard]] HANDLE release() noexcept { return std::exchange(h_, nullptr); }
    void reset() noexcept {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = nullptr;
    }
    explicit operator bool() const noexcept { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

void close_handle(void*& h) noexcept {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
}

// ---- finding the program -------------------------------------------------

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool same_text_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> split(std::wstring_view list) {
    std::vector<std::wstring> parts;
    while (!list.empty()) {
        const std::size_t semicolon = std::min(list.find(L';'), list.size());
        std::wstring_view part = list.substr(0, semicolon);
        // A PATH entry may be quoted, for a folder with a ';' in its name.
        if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"')
            part = part.substr(1, part.size() - 2);
        if (!part.empty()) parts.emplace_back(part);
        list.remove_prefix(std::min(semicolon + 1, list.size()));
    }
    return parts;
}

std::optional<std::wstring> environment_value(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
    if (n == 0 || n >= size) return std::nullopt;
    value.resize(n);
    return value;
}

// The extensions of PATHEXT that CreateProcessW runs itself. A ".bat" or
// ".cmd" would run through cmd.exe, whose own parsing of the command line
// no quoting of ours can make safe for arbitrary arguments.
std::vector<std::wstring> program_extensions() {
    std::vector<std::wstring> found;
    for (std::wstring& ext : split(environment_value(L"PATHEXT").value_or(L".COM;.EXE")))
        if (same_text_ignoring_case(ext, L".exe") || same_text_ignoring_case(ext, L".com"))
            found.push_back(std::move(ext));
    if (found.empty()) found.emplace_back(L".exe");
    return found;
}

std::optional<std::wstring> with_extension(const std::wstring& base,
                                           const std::vector<std::wstring>& extensions) {
    const std::wstring_view name(base);
    for (const std::wstring& ext : extensions) {
        const bool has_it = name.size() > ext.size() &&
                            same_text_ignoring_case(name.substr(name.size() - ext.size()), ext);
        if (has_it && is_file(base)) return base;
    }
    for (const std::wstring& ext : extensions)
        if (is_file(base + ext)) return base + ext;
    return std::nullopt;
}

// The program `name` names: a path as given, or a bare name looked up in the
// absolute folders of PATH, never in the current folder. CreateProcessW's own
// search would try the current folder first, and the worktree we run in may
// hold a "git.exe" that came from a remote.
std::optional<std::wstring> find_program(const std::wstring& name) {
    const auto extensions = program_extensions();
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return with_extension(name, extensions);
    for (const std::wstring& dir : split(environment_value(L"PATH").value_or(L""))) {
        if (!std::filesystem::path(dir).is_absolute()) continue;
        std::wstring base = dir;
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        base += name;
        if (auto found = with_extension(base, extensions)) return found;
    }
    return std::nullopt;
}

// ---- the command line and the environment ---------------------------------

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes are
// literal except before a double quote, where 2n+1 of them stand for n and a
// quote, and 2n before the closing quote stand for n.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// argv[0] is read by rules of its own (no backslash escapes): the program's
// path in quotes, which a Windows path can never contain.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& argv,
                          bool verbatim) {
    std::wstring line = L"\"" + program + L"\"";
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        if (verbatim) line += to_wide(argv[i]);
        else append_quoted(line, to_wide(argv[i]));
    }
    return line;
}

// The name of an entry of an environment block. The per-drive current
// folders ("=C:=C:\work") start with '=', which is part of their name.
std::wstring_view variable_name(std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

bool name_less(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The child's environment block: the caller's without the names to remove and
// without every name to set, then the names to set, sorted as Windows expects
// (by name, ignoring case). Names compare without case, as Windows' own do.
// Read from the process without changing it.
std::wstring child_environment(std::span<const std::string_view> remove,
                               std::span<const std::pair<std::string, std::string>> set) {
    std::vector<std::wstring> removed;
    for (const std::string_view name : remove) removed.push_back(to_wide(name));
    std::vector<std::pair<std::wstring, std::wstring>> added;
    for (const auto& [name, value] : set) added.emplace_back(to_wide(name), to_wide(value));
    const auto listed = [](const auto& names, std::wstring_view name, auto key) {
        return std::any_of(names.begin(), names.end(),
                           [&](const auto& n) { return same_text_ignoring_case(key(n), name); });
    };
    const auto itself = [](const std::wstring& n) -> std::wstring_view { return n; };
    const auto first = [](const auto& pair) -> std::wstring_view { return pair.first; };

    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring_view entry(p);
            const std::wstring_view name = variable_name(entry);
            if (!listed(removed, name, itself) && !listed(added, name, first))
                entries.emplace_back(entry);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
        const std::span later(added.begin() + static_cast<std::ptrdiff_t>(i) + 1, added.end());
        if (!listed(later, added[i].first, first))
            entries.push_back(added[i].first + L'=' + added[i].second);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return name_less(variable_name(a), variable_name(b));
    });
    std::wstring block;
    for (const std::wstring& e : entries) block.append(e).push_back(L'\0');
    // An empty block still needs its two terminating nulls.
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// ---- standard streams -----------------------------------------------------

struct StdioEnds {
    Handle ours;   // our end of a pipe, or nothing
    Handle child;  // the inheritable handle the child gets
};

std::atomic<std::uint64_t> pipe_serial{0};

// A named pipe, since only those can be read and written overlapped (anonymous
// pipes cannot). The name is unique to this process and call, and
// FILE_FLAG_FIRST_PIPE_INSTANCE fails rather than join a pipe that someone
// else created under it. Our end is not inheritable; the child's end is, and
// only the child it is listed for gets it.
std::expected<StdioEnds, std::error_code> make_pipe(bool child_reads) {
    const std::wstring name = L"\\\\.\\pipe\\kiv-git-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(pipe_serial.fetch_add(1));
    const DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    Handle ours(::CreateNamedPipeW(name.c_str(), access,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   1, pipe_buffer_size, pipe_buffer_size, 0, nullptr));
    if (!ours) return std::unexpected(last_win32_error());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle child(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                               &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!child) return std::unexpected(last_win32_error());
    return StdioEnds{std::move(ours), std::move(child)};
}

std::expected<StdioEnds, std::error_code> open_null(bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle h(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr));
    if (!h) return std::unexpected(last_win32_error());
    return StdioEnds{{}, std::move(h)};
}

// Our own standard handle, duplicated as an inheritable one (the attribute
// list only passes on inheritable handles, and each only once); the null
// device when we have none.
std::expected<StdioEnds, std::error_code> share_own(DWORD which, bool child_reads) {
    const HANDLE own = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return open_null(child_reads);
    return StdioEnds{{}, Handle(copy)};
}

std::expected<StdioEnds, std::error_code> child_stdio(Stdio mode, DWORD which, bool child_reads) {
    switch (mode) {
        case Stdio::Pipe: return make_pipe(child_reads);
        case Stdio::Null: return open_null(child_reads);
        case Stdio::Inherit: return share_own(which, child_reads);
    }
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

// Holds the attribute list that names the only handles the child inherits:
// its three standard handles. Another thread's run may be creating its own
// inheritable pipe ends at this moment; without the list this child would
// inherit those too and hold that run's pipes open.
class InheritList {
public:
    explicit InheritList(std::array<HANDLE, 3> handles) : handles_(handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), sizeof(handles_), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::array<HANDLE, 3> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job whose members all die when its last handle closes, and which keeps
// a crashing git from waiting on an error dialog nobody will see.
std::expected<Handle, std::error_code> make_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(last_win32_error());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits)))
        return std::unexpected(last_win32_error());
    return job;
}

// A handle of our own on `job`: the group that Process::group() hands out
// keeps the job valid for as long as anyone holds a copy.
std::expected<Handle, std::error_code> duplicate(HANDLE job) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), job, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return std::unexpected(last_win32_error());
    return Handle(copy);
}

// The child's three standard handles, with our ends of its pipes.
struct ChildStdio {
    StdioEnds in;
    StdioEnds out;
    StdioEnds err;
};

std::expected<ChildStdio, std::error_code> standard_handles(const SpawnOptions& options) {
    auto in = child_stdio(options.in, STD_INPUT_HANDLE, true);
    if (!in) return std::unexpected(in.error());
    auto out = child_stdio(options.out, STD_OUTPUT_HANDLE, false);
    if (!out) return std::unexpected(out.error());
    auto err = child_stdio(options.err, STD_ERROR_HANDLE, false);
    if (!err) return std::unexpected(err.error());
    return ChildStdio{std::move(*in), std::move(*out), std::move(*err)};
}

struct Started {
    Handle process;
    DWORD id = 0;
};

// Starts the program suspended until it is in the job, so not even its first
// child can start outside it. No console window: git runs in the background.
std::expected<Started, std::error_code> start_in_job(const std::wstring& program,
                                                     std::wstring& line, std::wstring& environment,
                                                     const ChildStdio& stdio, HANDLE job) {
    const InheritList inherit({stdio.in.child.get(), stdio.out.child.get(), stdio.err.child.get()});
    if (inherit.get() == nullptr) return std::unexpected(last_win32_error());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdio.in.child.get();
    startup.StartupInfo.hStdOutput = stdio.out.child.get();
    startup.StartupInfo.hStdError = stdio.err.child.get();
    startup.lpAttributeList = inherit.get();

    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                          environment.data(), nullptr, &startup.StartupInfo, &info))
        return std::unexpected(last_win32_error());
    Handle process(info.hProcess);
    const Handle thread(info.hThread);
    if (!::AssignProcessToJobObject(job, process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const auto error = last_win32_error();
        ::TerminateProcess(process.get(), terminated_exit_code);
        return std::unexpected(error);
    }
    return Started{std::move(process), info.dwProcessId};
}

// ---- serving the pipes ----------------------------------------------------

[[noreturn]] void read_failed(DWORD code) {
    throw FatalError("failed to read git output", win32_error(code).message());
}

bool is_broken(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

// One pipe end with at most one overlapped operation under way. The end is
// the Process's own member, closed here when the stream ends; an operation
// still under way is cancelled, and its completion awaited, before the
// buffer and the OVERLAPPED it writes to go away.
class Stream {
public:
    explicit Stream(void*& handle) : handle_(handle) {
        if (handle_ == nullptr) return;
        overlapped_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (overlapped_.hEvent == nullptr) read_failed(::GetLastError());
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        end();
        if (overlapped_.hEvent != nullptr) ::CloseHandle(overlapped_.hEvent);
    }

    [[nodiscard]] bool open() const noexcept { return handle_ != nullptr; }
    [[nodiscard]] bool pending() const noexcept { return pending_; }
    [[nodiscard]] HANDLE event() const noexcept { return overlapped_.hEvent; }

    void end() noexcept {
        if (handle_ == nullptr) return;
        if (pending_) {
            DWORD n = 0;
            ::CancelIoEx(handle_, &overlapped_);
            ::GetOverlappedResult(handle_, &overlapped_, &n, TRUE);
            pending_ = false;
        }
        close_handle(handle_);
    }

    // Starts a read; the end of the output ends the stream.
    void start_read() {
        prepare();
        if (::ReadFile(handle_, buffer_.data(), pipe_buffer_size, nullptr, &overlapped_) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return;
        }
        const DWORD code = ::GetLastError();
        if (!is_broken(code)) read_failed(code);
        end();
    }

    // Starts a write; a child that no longer reads ends the stream.
    void start_write(std::span<const std::byte> bytes) {
        prepare();
        const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), pipe_buffer_size));
        if (::WriteFile(handle_, bytes.data(), n, nullptr, &overlapped_) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return;
        }
        end();
    }

    // The bytes the finished operation moved; nothing when the stream ended.
    [[nodiscard]] std::optional<DWORD> finish(bool reading) {
        DWORD n = 0;
        const bool ok = ::GetOverlappedResult(handle_, &overlapped_, &n, FALSE);
        const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
        if (!ok && code == ERROR_IO_INCOMPLETE) return DWORD{0};
        pending_ = false;
        if (ok) return n;
        if (reading && !is_broken(code)) read_failed(code);
        end();
        return std::nullopt;
    }

    [[nodiscard]] const char* data() const noexcept { return buffer_.data(); }

private:
    void prepare() {
        ::ResetEvent(overlapped_.hEvent);
        overlapped_.Offset = 0;
        overlapped_.OffsetHigh = 0;
        if (buffer_.empty()) buffer_.resize(pipe_buffer_size);
    }

    void*& handle_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::vector<char> buffer_;
};

// The pipe ends of one communicate call and what has gone through them. One
// wait serves whichever operation finishes first.
class PipeServer {
public:
    PipeServer(void*& in, void*& out, void*& err, std::span<const std::byte> input,
               const OutputObserver& observer)
        : in_(in), outputs_{Stream(out), Stream(err)}, input_(input), observer_(observer) {}

    // Input counts as much as output: a process may close both outputs and
    // only then read the rest of its input.
    [[nodiscard]] bool open() const noexcept {
        return in_.open() || outputs_[0].open() || outputs_[1].open();
    }

    // Starts an operation on each open stream that has none under way; false
    // when none is under way, every stream having ended meanwhile.
    bool start() {
        if (in_.open() && !in_.pending()) in_.start_write(input_.subspan(written_));
        for (Stream& s : outputs_)
            if (s.open() && !s.pending()) s.start_read();
        return in_.pending() || outputs_[0].pending() || outputs_[1].pending();
    }

    // Waits at most `wait` (none: no limit) for an operation to finish, or for
    // `process` to end unless it is null, and finishes that operation. True
    // when it was the process that ended.
    bool serve(std::optional<std::chrono::milliseconds> wait, HANDLE process);

    [[nodiscard]] ProcessOutput take() {
        in_.end();
        for (Stream& s : outputs_) s.end();
        return ProcessOutput{std::move(text_[0]), std::move(text_[1])};
    }

private:
    void finish(Stream& s);

    Stream in_;
    std::array<Stream, 2> outputs_;
    std::span<const std::byte> input_;
    const OutputObserver& observer_;
    std::size_t written_ = 0;
    std::array<std::string, 2> text_;
};

bool PipeServer::serve(std::optional<std::chrono::milliseconds> wait, HANDLE process) {
    // Wait objects: each operation under way, then the process.
    std::array<HANDLE, 4> objects{};
    std::array<Stream*, 4> owners{};
    DWORD n = 0;
    for (Stream* s : {&outputs_[0], &outputs_[1], &in_}) {
        if (!s->pending()) continue;
        owners[n] = s;
        objects[n++] = s->event();
    }
    const DWORD process_index = n;
    if (process != nullptr) objects[n++] = process;
    const DWORD timeout =
        wait ? static_cast<DWORD>(std::clamp<std::int64_t>(wait->count(), 0, INFINITE - 1))
             : INFINITE;
    const DWORD ready = ::WaitForMultipleObjects(n, objects.data(), FALSE, timeout);
    if (ready == WAIT_TIMEOUT) return false;  // the caller looks at the deadline again
    if (ready == WAIT_FAILED || ready >= WAIT_OBJECT_0 + n) read_failed(::GetLastError());
    const DWORD index = ready - WAIT_OBJECT_0;
    if (process != nullptr && index == process_index) return true;
    finish(*owners[index]);
    return false;
}

void PipeServer::finish(Stream& s) {
    const bool reading = &s != &in_;
    const auto moved = s.finish(reading);
    if (!moved) return;
    if (reading) {
        const int stream = &s == &outputs_[0] ? 1 : 2;
        const std::string_view piece(s.data(), *moved);
        if (observer_ && !piece.empty()) observer_(stream, piece);
        text_[static_cast<std::size_t>(stream - 1)].append(piece);
    } else {
        written_ += *moved;
        if (written_ == input_.size()) in_.end();
    }
}

}  // namespace

std::expected<Process, std::error_code> Process::spawn(const std::vector<std::string>& argv,
                                                       SpawnOptions options) {
    if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A NUL would silently cut an argument short on the command line.
    for (const std::string& arg : argv)
        if (arg.find('\0') != std::string::npos)
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto program = find_program(to_wide(argv[0]));
    if (!program) return std::unexpected(win32_error(ERROR_FILE_NOT_FOUND));
    std::wstring line = command_line(*program, argv, options.verbatim_arguments);
    std::wstring environment = child_environment(options.env_remove, options.env_set);

    auto stdio = standard_handles(options);
    if (!stdio) return std::unexpected(stdio.error());
    auto job = make_job();
    if (!job) return std::unexpected(job.error());
    auto group_job = duplicate(job->get());
    if (!group_job) return std::unexpected(group_job.error());
    auto started = start_in_job(*program, line, environment, *stdio, job->get());
    if (!started) return std::unexpected(started.error());

    Process p;
    p.pid_ = started->id;
    p.reaped_ = false;
    p.process_ = started->process.release();
    p.job_ = job->release();
    p.group_.job_ = std::shared_ptr<void>(group_job->release(), [](void* h) { ::CloseHandle(h); });
    p.in_ = stdio->in.ours.release();
    p.out_ = stdio->out.ours.release();
    p.err_ = stdio->err.ours.release();
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      group_(std::exchange(other.group_, {})),
      in_(std::exchange(other.in_, nullptr)),
      out_(std::exchange(other.out_, nullptr)),
      err_(std::exchange(other.err_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        close_fds();
        pid_ = std::exchange(other.pid_, 0);
        reaped_ = std::exchange(other.reaped_, true);
        process_ = std::exchange(other.process_, nullptr);
        job_ = std::exchange(other.job_, nullptr);
        group_ = std::exchange(other.group_, {});
        in_ = std::exchange(other.in_, nullptr);
        out_ = std::exchange(other.out_, nullptr);
        err_ = std::exchange(other.err_, nullptr);
    }
    return *this;
}

Process::~Process() {
    kill_and_reap();
    close_fds();
}

void Process::close_fds() noexcept {
    close_handle(in_);
    close_handle(out_);
    close_handle(err_);
}

ProcessOutput Process::communicate(std::span<const std::byte> input,
                                   std::chrono::milliseconds grace,
                                   const std::atomic<bool>* abandon,
                                   const OutputObserver& observer) {
    if (in_ != nullptr && input.empty()) close_handle(in_);
    PipeServer pipes(in_, out_, err_, input, observer);
    std::optional<Clock::time_point> ended_at;
    while (pipes.open()) {
        const PipeState state{
            .ended_at = ended_at,
            .grace = grace,
            .abandon_watched = abandon != nullptr,
            .abandoned = abandon != nullptr && abandon->load(std::memory_order_relaxed),
            .end_wakes_wait = true,
        };
        const PipeWait next = next_pipe_wait(state, Clock::now());
        if (next.stop || !pipes.start()) break;
        // The process handle is waited on until it ends.
        if (pipes.serve(next.wait, ended_at ? nullptr : process_)) ended_at = Clock::now();
    }
    return pipes.take();
}

std::expected<ExitStatus, std::error_code> Process::wait_status() {
    if (process_ == nullptr) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(last_win32_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::unexpected(last_win32_error());
    return ExitStatus{.code = static_cast<int>(code)};
}

// Whatever git left running in its job ends with the run: on Windows a helper
// that outlives git does not outlive the run. The job is ended rather than
// only closed, since a copy of the group may still hold it open.
void Process::reap() noexcept {
    if (reaped_) return;
    if (job_ != nullptr) ::TerminateJobObject(job_, terminated_exit_code);
    close_handle(job_);
    group_ = {};
    close_handle(process_);
    reaped_ = true;
}

// reap already ends the whole job.
void Process::kill_and_reap() noexcept { reap(); }

ProcessGroup Process::group() const { return group_; }

// Windows has no request to end that git could act on, so the job ends at
// once, git's children (the real git behind the git.exe wrapper, ssh,
// credential helpers) with it; ending git alone would leave them holding the
// pipes. The handle is the group's own, so it cannot have been closed and
// reused meanwhile, whatever became of the Process.
void ProcessGroup::terminate(std::chrono::milliseconds /*grace*/) const noexcept {
    if (job_ != nullptr) ::TerminateJobObject(job_.get(), terminated_exit_code);
}

// cmd.exe of the system folder, never one found on PATH or in the current
// folder. /d: no AutoRun command from the registry runs first. /s /c: what
// follows is the command as typed at cmd's prompt, once /s has taken away
// the outer quotes, whatever quotes the command holds; the C runtime's
// quoting of run_command would reach cmd as backslashes.
std::vector<std::string> shell_argv(std::string_view command) {
    std::wstring folder(MAX_PATH, L'\0');
    const UINT n = ::GetSystemDirectoryW(folder.data(), MAX_PATH);
    folder.resize(n > 0 && n < MAX_PATH ? n : 0);
    if (folder.empty()) folder = L"C:\\Windows\\System32";
    return {to_utf8_lossy(folder + L"\\cmd.exe"), "/d /s /c \"" + std::string(command) + "\""};
}

}  // namespace kiv::detail
