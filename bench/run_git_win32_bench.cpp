// run_git against the least a Windows caller could do to run the same fake
// git: CreateProcessW of its full path, found once, with the same standard
// input (the null device) and both outputs read to end of file through one
// anonymous pipe, then the wait and the exit code. Each round runs the two in
// A B B A order, a few calls each, so that the drift of a shared machine (and
// under Wine a process start varies by tens of percent from one second to the
// next) falls on both alike; the median of the rounds' ratios is the figure.
//   run_git_win32_bench [--rounds N] [--calls N] [--fake-git PATH]
// The fake git is copied as git.exe into a temporary folder of its own that
// goes first on this program's PATH; the folder is removed at the end. Exits
// non-zero when either side cannot run.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <kiv/git/run_git.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double target_ratio = 1.10;

// What a quick git command prints: one short line.
constexpr const wchar_t* fake_output = L"git version 2.39.2.windows.1\n";
const std::vector<std::string> version_args = {"--version"};

struct Options {
    int rounds = 60;
    int calls = 2;
    int warm_up = 10;
    fs::path fake_git = KIV_FAKE_GIT;
};

std::optional<Options> parse(int argc, wchar_t** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const wchar_t* value = argv[++i];
        if (arg == L"--rounds") o.rounds = static_cast<int>(std::wcstol(value, nullptr, 10));
        else if (arg == L"--calls") o.calls = static_cast<int>(std::wcstol(value, nullptr, 10));
        else if (arg == L"--fake-git") o.fake_git = value;
        else return std::nullopt;
    }
    if (o.rounds < 1 || o.calls < 1) return std::nullopt;
    return o;
}

// A folder under the temporary folder for this run only, removed with the object.
class TempDir {
public:
    TempDir() {
        const fs::path base = fs::temp_directory_path();
        for (unsigned n = 0;; ++n) {
            path_ = base / (L"kiv-bench-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(n));
            if (fs::create_directory(path_)) break;
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool close_and(HANDLE h, bool result) {
    ::CloseHandle(h);
    return result;
}

// The baseline: no PATH search, no job, no environment of its own, no thread,
// and the null device opened once. The child gets what run_git gives it
// without input, so both sides start the same child doing the same work.
bool bare_run(const std::wstring& program, HANDLE null_input) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    std::wstring line = L"\"" + program + L"\" --version";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION info{};
    const bool started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    ::CloseHandle(write_end);
    if (!started) {
        std::fprintf(stderr, "CreateProcessW failed (error %lu)\n", ::GetLastError());
        return close_and(read_end, false);
    }

    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    ::CloseHandle(read_end);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    if (code == 0 && !out.empty()) return true;
    std::fprintf(stderr, "CreateProcessW side: exit code %lu, %zu bytes of output\n", code,
                 out.size());
    return false;
}

bool library_run() {
    const auto r = kiv::run_git(version_args, std::nullopt, 30s);
    if (r && !r->empty()) return true;
    std::fprintf(stderr, "run_git side: %s\n",
                 r ? "no output" : kiv::diagnostic(r.error()).c_str());
    return false;
}

// Mean seconds per call of `calls` calls; nothing when one of them failed.
template <typename F>
std::optional<double> batch(int calls, F&& run) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        if (!run()) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Wine sets this in every program it starts; Windows has no such function.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int run(const Options& options) {
    if (!fs::is_regular_file(options.fake_git)) {
        std::fprintf(stderr, "fake git not found: %ls\n", options.fake_git.c_str());
        return 2;
    }
    const TempDir dir;
    const fs::path git = dir.path() / L"git.exe";
    fs::copy_file(options.fake_git, git);

    // Both sides inherit this environment; run_git finds git.exe first on PATH.
    const wchar_t* old_path = _wgetenv(L"PATH");
    std::wstring path = dir.path().wstring();
    if (old_path != nullptr) path += L";" + std::wstring(old_path);
    if (_wputenv_s(L"PATH", path.c_str()) != 0 ||
        _wputenv_s(L"FAKE_GIT_STDOUT", fake_output) != 0) {
        std::fprintf(stderr, "cannot set the environment\n");
        return 2;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE null_input =
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                      OPEN_EXISTING, 0, nullptr);
    if (null_input == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the null device (error %lu)\n", ::GetLastError());
        return 2;
    }
    const std::wstring program = git.wstring();
    const auto bare = [&] { return bare_run(program, null_input); };
    if (!bare() || !library_run()) return 2;
    if (!batch(options.warm_up, library_run) || !batch(options.warm_up, bare)) {
        std::fprintf(stderr, "a warm-up run failed\n");
        return 2;
    }

    std::vector<double> library_times;
    std::vector<double> bare_times;
    std::vector<double> ratios;
    for (int round = 0; round < options.rounds; ++round) {
        const auto a1 = batch(options.calls, library_run);
        const auto b1 = batch(options.calls, bare);
        const auto b2 = batch(options.calls, bare);
        const auto a2 = batch(options.calls, library_run);
        if (!a1 || !b1 || !b2 || !a2) {
            std::fprintf(stderr, "round %d: a run failed\n", round);
            return 2;
        }
        const double a = (*a1 + *a2) / 2;
        const double b = (*b1 + *b2) / 2;
        library_times.push_back(a);
        bare_times.push_back(b);
        ratios.push_back(a / b);
        std::printf("round %2d  run_git %8.1f us  CreateProcessW %8.1f us  ratio %.3f\n", round,
                    a * 1e6, b * 1e6, a / b);
        std::fflush(stdout);
    }
    ::CloseHandle(null_input);

    const double ratio = median(ratios);
    std::printf("\n%d rounds of %d + %d + %d + %d calls (run_git, CreateProcessW, CreateProcessW, "
                "run_git), after %d warm-up calls each\n",
                options.rounds, options.calls, options.calls, options.calls, options.calls,
                options.warm_up);
    std::printf("median per call: run_git %.1f us, CreateProcessW %.1f us (their ratio %.3f)\n",
                median(library_times) * 1e6, median(bare_times) * 1e6,
                median(library_times) / median(bare_times));
    std::printf("median of the rounds' ratios against the target %.2f: %s\n", target_ratio,
                ratio <= target_ratio ? "met" : "NOT met");
    std::printf("run_git / CreateProcessW: %.2f (measured %s)\n", ratio,
                under_wine() ? "under Wine" : "on Windows");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: run_git_win32_bench [--rounds N] [--calls N] [--fake-git PATH]\n");
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 2;
    }
}
