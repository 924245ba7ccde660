// kiv.exe as a person runs it on Windows, under Wine: the built command
// against real repositories, its git the real Linux git through the test
// bridge (tests/bridge/), KIV_HOME in the test's own folder. The folders live
// on drive Z:, in the Linux temporary folder (KIV_TEST_TMPDIR, set by
// cmake/wine-test.sh): the Linux git prints Linux paths, and from a folder on
// Z: kiv.exe reads them back as the same folders. Skipped without a bridge.
// What only Linux can show (fork, /proc, POSIX signals) is in kiv_test.cpp.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include <kiv/settings_store/settings_json.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/worktree.hpp>
#include "common/test_support.hpp"
#include "sync/repo/git_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// kiv.exe writes its text with CR LF, as Windows programs do.
std::string lf(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The quoting that CommandLineToArgvW undoes.
void append_argument(std::wstring& line, std::wstring_view arg) {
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

std::wstring wide(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).native(); }

// A path on drive Z: as the Linux side names it.
std::string linux_path(const fs::path& p) {
    const std::string text = p.generic_string();
    return text.starts_with("Z:") || text.starts_with("z:") ? text.substr(2) : text;
}

// A folder in KIV_TEST_TMPDIR (else the system's temporary folder), removed
// with all it holds. git makes its objects read-only, and Windows deletes no
// read-only file, so those are made writable first.
class Scratch {
public:
    Scratch() {
        std::error_code ec;
        const auto given = get_env("KIV_TEST_TMPDIR");
        const fs::path base = given ? fs::path(*given) : fs::temp_directory_path(ec);
        auto made = make_temp_dir(fs::weakly_canonical(base, ec), "kiv-cli-test-");
        if (!made) throw std::runtime_error("cannot make a temporary folder: " + made.error().message());
        path_ = std::move(*made);
    }
    ~Scratch() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h, other.h);
        return *this;
    }
    ~Handle() {
        if (h != nullptr) ::CloseHandle(h);
    }
};

Handle inheritable_file(const fs::path& p, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A program started with its outputs in files. In a console of its own
// when asked: a console control event then reaches it and nothing else.
std::uint64_t created_at(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return UINT64_MAX;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Ends every running process that `parent` (a handle, held open so that its
// id stays its own) started, and waits for each. A snapshot names a
// process's parent by an id that may since have been given to another
// process: a child counts only if it was made after the parent.
void end_children_of(HANDLE parent) {
    const DWORD parent_id = ::GetProcessId(parent);
    const std::uint64_t parent_created = created_at(parent);
    if (parent_id == 0 || parent_created == UINT64_MAX) return;
    std::vector<Handle> children;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parent_id) continue;
        Handle child(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                   entry.th32ProcessID));
        if (child.h != nullptr && created_at(child.h) >= parent_created) children.push_back(std::move(child));
    }
    ::CloseHandle(snapshot);
    for (const Handle& child : children) {
        ::TerminateProcess(child.h, 1);
        ::WaitForSingleObject(child.h, 30000);
    }
}

class Program {
public:
    Program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
            const fs::path& err, bool own_console)
        : out_(out), err_(err) {
        std::wstring line = L"\"" + exe.native() + L"\"";
        for (const auto& a : args) append_argument(line, wide(a));
        const Handle in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
        const Handle out_file = inheritable_file(out, GENERIC_WRITE, CREATE_ALWAYS);
        const Handle err_file = inheritable_file(err, GENERIC_WRITE, CREATE_ALWAYS);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.h;
        startup.hStdOutput = out_file.h;
        startup.hStdError = err_file.h;
        PROCESS_INFORMATION info{};
        const DWORD flags = own_console ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW;
        if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                              cwd.empty() ? nullptr : cwd.c_str(), &startup, &info))
            throw std::runtime_error("cannot start " + exe.string());
        ::CloseHandle(info.hThread);
        process_ = Handle(info.hProcess);
        id_ = info.dwProcessId;
    }

    // Nothing the program started outlives the test: under Wine its console
    // host does not always notice that the program has ended, and would hold
    // the test's output open. The process handle, held until now, keeps its
    // id from being reused, so its children are known by it.
    ~Program() {
        if (!wait(0ms)) ::TerminateProcess(process_.h, 1);
        if (!wait(30s)) return;
        end_children_of(process_.h);
    }

    [[nodiscard]] DWORD id() const noexcept { return id_; }

    /// The exit status, or nothing while it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) const {
        if (::WaitForSingleObject(process_.h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.h, &code);
        return static_cast<int>(code);
    }

    // Ctrl-C as a person presses it in the program's console: this process
    // joins that console for the moment, ignoring the event itself.
    void ctrl_c() const {
        ::FreeConsole();
        ASSERT_TRUE(::AttachConsole(id_)) << ::GetLastError();
        ::SetConsoleCtrlHandler(nullptr, TRUE);
        EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
        ::FreeConsole();
    }

    [[nodiscard]] std::string out() const { return lf(read_file(out_)); }
    [[nodiscard]] std::string err() const { return lf(read_file(err_)); }

    // Waits up to 60 s until the output holds `lines` lines, or the file
    // `marker` exists.
    bool await(std::size_t lines, const fs::path& marker = {}) const {
        for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (!marker.empty() ? fs::exists(marker) : lines_in(out()) >= lines) return true;
            if (wait(0ms)) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    fs::path out_;
    fs::path err_;
    Handle process_;
    DWORD id_ = 0;
};

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// The repositories of the engine's tests in a folder on drive Z:, and
// kiv.exe run in the worktree; KIV_HOME, set for this process, is its home.
class KivWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!get_env("KIV_GIT_BRIDGE_PORT")) GTEST_SKIP() << "no git bridge running (KIV_GIT_BRIDGE_PORT unset)";
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
        branch = seed_remote(remote, seeder, worktree);
    }

    Result run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        const Program kiv(KIV_CLI, args, cwd.empty() ? worktree : cwd, tmp.path() / "run.out",
                          tmp.path() / "run.err", false);
        const auto status = kiv.wait(120s);
        return {status.value_or(-1), kiv.out(), kiv.err()};
    }

    // A watch in a console of its own, its outputs in files.
    Program watch(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"watch"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Program(KIV_CLI, argv, worktree, tmp.path() / "watch.out", tmp.path() / "watch.err", true);
    }

    void push_change(std::string_view content) { push_seed_change(seeder, branch, content); }

    Scratch tmp;
    ScopedEnv home{"KIV_HOME", NativeEnv{(tmp.path() / "home").native()}};
    fs::path settings = tmp.path() / "home" / "settings.json";
    fs::path remote = tmp.path() / "remote.git";
    fs::path seeder = tmp.path() / "seeder";
    fs::path worktree = tmp.path() / "worktree";
    std::string branch;
};

// The cases both platforms share, on this platform's fixture.
using KivCommand = KivWindows;
#include "cli/kiv_cases.hpp"

TEST_F(KivWindows, FolderAndBranchNamesOutsideAsciiReachGitAndComeBack) {
    // The command line is read as UTF-16; a narrow reading would turn these
    // into the code page's nearest letters, or question marks.
    const std::string name = "z\xC3\xA4hler-\xCE\xB1";  // "zähler-α"
    git_ok(seeder, {"checkout", "-q", "-b", name});
    commit_file(seeder, "branch.txt", "one\n", "on the branch");
    git_ok(seeder, {"push", "-q", "origin", name});
    const fs::path folder = tmp.path() / u8"w\u00f6rktree \u65e5";
    clone_repo(remote, folder);
    git_ok(folder, {"checkout", "-q", name});
    commit_file(seeder, "branch.txt", "two\n", "more on the branch");
    git_ok(seeder, {"push", "-q", "origin", name});

    const auto r = run({"pull", "--branch", name, folder.string()}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 commit arrived from origin/" + name + "\n    more on the branch\n    changed: 'branch.txt'\n");
    EXPECT_EQ(read_normalized(folder / "branch.txt"), "two\n");

    const auto json = run({"status", "--json"}, tmp.path());
    EXPECT_EQ(json.status, 0) << json.err;
    const auto printed = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(printed["worktrees"][kiv::worktree_key(folder)]["state"], "ok") << json.out;
}

TEST_F(KivWindows, AConflictWaitsForYouAndStatusShowsIt) {
    // A local delete of a file the remote changed stops the rebase.
    git_ok(worktree, {"rm", "-q", "seed.txt"});
    git_ok(worktree, {"commit", "-q", "-m", "delete"});
    push_change("v2\n");
    const auto r = run({"pull"});
    EXPECT_EQ(r.status, 3);  // waiting for you
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kiv: error: the rebase onto origin/" + branch +
                                  " stopped on a conflict in 'seed.txt'\n    while replaying your commit "))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\nhint: the rebase stays in '")) << r.err;
    EXPECT_FALSE(contains(r.err, "Rebasing (")) << r.err;

    const std::string key = kiv::worktree_key(worktree);
    const auto status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with(kiv::shown_name(key) + ": waiting for you: a rebase stopped in "))
        << status.out;
    EXPECT_TRUE(status.out.ends_with("settings file: " + kiv::shown_path(settings) + "\n")) << status.out;

    const auto json = run({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    auto printed = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(printed["worktrees"][key]["state"], "waiting") << json.out;
    EXPECT_EQ(printed["sync"], nlohmann::ordered_json::parse(read_file(settings))["sync"]);
}

TEST_F(KivWindows, CtrlCStopsAnIdleWatch) {
    push_change("v2\n");
    const Program kiv = watch({"--interval", "1h"});
    ASSERT_TRUE(kiv.await(1)) << kiv.err();
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(30s), 0) << kiv.err();
    EXPECT_TRUE(contains(kiv.out(), " 1 commit arrived from origin/" + branch + "\n")) << kiv.out();
    EXPECT_EQ(kiv.err(), "");
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

TEST_F(KivWindows, TheSyncNowEventPullsAtOnce) {
    push_change("v2\n");
    const Program kiv = watch({"--interval", "1h"});
    ASSERT_TRUE(kiv.await(1)) << kiv.err();
    push_change("v3\n");
    const std::wstring name = L"Local\\kiv-sync-now-" + std::to_wstring(kiv.id());
    const Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_NE(event.h, nullptr) << ::GetLastError();
    ASSERT_TRUE(::SetEvent(event.h));
    // The first arrival's three lines (summary, subject, files), then the second's.
    ASSERT_TRUE(kiv.await(4)) << kiv.err();
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(30s), 0) << kiv.err();
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v3\n");
}

TEST_F(KivWindows, AWatchPullsAtOnceWhileAnotherFileIsBeingWritten) {
    // A file nothing upstream changed holds nothing back, and is not touched.
    push_change("v2\n");
    write_file(worktree / "draft.txt", "being written\n");
    const Program kiv = watch({"--interval", "1s", "--settle", "1h"});
    ASSERT_TRUE(kiv.await(1)) << kiv.err();
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(30s), 0) << kiv.err();
    EXPECT_FALSE(contains(kiv.err(), "waiting")) << kiv.err();
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
    EXPECT_EQ(read_file(worktree / "draft.txt"), "being written\n");
}

TEST_F(KivWindows, AWatchLeavesAChangedFileThatAlsoArrivedAlone) {
    push_change("v2\n");
    write_file(worktree / "seed.txt", "my edit\n");
    const Program kiv = watch({"--interval", "1s", "--settle", "1s"});
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !contains(kiv.err(), "touch the same lines") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(30s), 0) << kiv.err();
    EXPECT_TRUE(contains(kiv.err(), "waiting for you: your uncommitted changes to 'seed.txt' and origin's touch"
                                    " the same lines")) << kiv.err();
    EXPECT_EQ(read_file(worktree / "seed.txt"), "my edit\n");
}

TEST_F(KivWindows, ExecRunsThroughCmdWithTheEventInItsEnvironment) {
    // Quotes, a redirection and %VARIABLES% as cmd.exe reads them at its prompt.
    const fs::path told = tmp.path() / "told you.txt";
    const std::string command = "echo %KIV_EVENT% %KIV_BRANCH%> \"" + told.string() + "\" & exit 3";
    push_change("v2\n");
    const Program kiv = watch({"--interval", "1h", "--exec", command});
    ASSERT_TRUE(kiv.await(1)) << kiv.err();
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !contains(kiv.err(), "--exec") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(30s), 0) << kiv.err();
    EXPECT_TRUE(lf(read_file(told)).starts_with("arrived " + branch)) << read_file(told);
    EXPECT_TRUE(contains(kiv.err(), "kiv: warning: --exec command failed: ")) << kiv.err();
}

// origin answers the fetch slowly: the command git runs for origin is a
// shell line on the Linux side. The first ask (is there anything new?) goes
// through; the second, the fetch, marks its start and, once done waiting,
// its end.
class KivWindowsSlowOrigin : public KivWindows {
protected:
    void slow_origin(int seconds) {
        git_ok(worktree, {"config", "remote.origin.uploadpack",
                          "if [ -e '" + linux_path(asked) + "' ]; then touch '" + linux_path(started) + "'; sleep " +
                              std::to_string(seconds) + "; touch '" + linux_path(waited) + "'; else touch '" +
                              linux_path(asked) + "'; fi; git-upload-pack"});
    }
    fs::path asked = tmp.path() / "origin-looked-at";
    fs::path started = tmp.path() / "origin-asked";
    fs::path waited = tmp.path() / "origin-answered";
};

TEST_F(KivWindowsSlowOrigin, CtrlCLetsThePullUnderWayFinish) {
    push_change("v2\n");
    slow_origin(2);
    const Program kiv = watch({});
    ASSERT_TRUE(kiv.await(0, started)) << kiv.err();
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(60s), 0) << kiv.err();
    EXPECT_TRUE(contains(kiv.out(), " 1 commit arrived from origin/" + branch + "\n")) << kiv.out();
    EXPECT_TRUE(contains(kiv.err(), "kiv: stopping after this pull; Ctrl-C again to stop now")) << kiv.err();
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "v2\n");
}

TEST_F(KivWindowsSlowOrigin, ASecondCtrlCEndsGitAndExits130) {
    push_change("v2\n");
    slow_origin(4);
    const Program kiv = watch({});
    ASSERT_TRUE(kiv.await(0, started)) << kiv.err();
    kiv.ctrl_c();
    // The second Ctrl-C once the first is heard: two that the console host
    // delivers together would be no test of the second.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !contains(kiv.err(), "stopping after this pull") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    kiv.ctrl_c();
    EXPECT_EQ(kiv.wait(30s), 130) << kiv.err();
    EXPECT_TRUE(contains(kiv.err(), "kiv: stopping now")) << kiv.err();
    EXPECT_EQ(kiv.out(), "");
    // git's job ended, and with it the bridge's connection, on which the
    // Linux side ends the git it ran, the waiting shell included.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(fs::exists(waited));
    EXPECT_EQ(read_normalized(worktree / "seed.txt"), "seed\n");
}

// The watch that `kiv service on` runs: kivw.exe, beside kiv.exe, runs
// `kiv watch --all` without a window, its output in a log. Asked to stop
// while a pull is under way, by `kiv service off` or by the session ending,
// the watch lets the pull finish and exits 0 itself: kivw.exe's kill after a
// grace would leave 1, and say so in the log. origin holds the fetch until
// the watch has said that it heard the stop. kivw.exe takes the session's
// named objects of the service, so ctest runs these alone
// (tests/windows.cmake).
class KivServiceWatch : public KivWindows {
protected:
    // The first ask (is there anything new?) goes through; the fetch marks
    // its start, and waits until `release` exists (two minutes at most).
    void held_origin() {
        git_ok(worktree, {"config", "remote.origin.uploadpack",
                          "if [ -e '" + linux_path(asked) + "' ]; then touch '" + linux_path(started) +
                              "'; n=0; while [ ! -e '" + linux_path(release) + "' ] && [ $n -lt 1200 ]; do sleep 0.1;"
                              " n=$((n+1)); done; else touch '" + linux_path(asked) + "'; fi; git-upload-pack"});
    }

    // kivw.exe's hidden window, which hears the end of the session.
    static HWND window_of(DWORD process) {
        struct Search {
            DWORD process;
            HWND found;
        } search{process, nullptr};
        ::EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(param);
                DWORD owner = 0;
                ::GetWindowThreadProcessId(window, &owner);
                wchar_t kind[16] = {};
                ::GetClassNameW(window, kind, 16);
                if (owner != s.process || std::wstring_view(kind) != L"kivw") return TRUE;
                s.found = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    fs::path asked = tmp.path() / "origin-looked-at";
    fs::path started = tmp.path() / "origin-asked";
    fs::path release = tmp.path() / "origin-may-answer";
};

TEST_F(KivServiceWatch, AskedToStopItFinishesThePullAndExitsItself) {
    enum class Ask { ServiceOff, SessionEnds };
    ASSERT_EQ(run({"add", worktree.string()}).status, 0);
    held_origin();
    for (const auto& [name, ask] : {std::pair{"kiv service off", Ask::ServiceOff},
                                    std::pair{"the session ends", Ask::SessionEnds}}) {
        SCOPED_TRACE(name);
        const Scratch round;
        for (const fs::path& marker : {asked, started, release}) fs::remove(marker);
        push_change(std::string(name) + "\n");
        const fs::path log = round.path() / "logs" / "watch.log";
        const auto said = [&] { return lf(read_file(log)); };
        const fs::path launcher = fs::path(KIV_CLI).parent_path() / "kivw.exe";
        const Program kivw(launcher, {"--log", log.string(), "watch", "--all"}, worktree, round.path() / "out",
                           round.path() / "err", false);
        ASSERT_TRUE(kivw.await(0, started)) << said();

        // Each way of asking returns once the watch has ended.
        std::optional<Program> off;
        std::thread session_ends;
        if (ask == Ask::ServiceOff) {
            off.emplace(KIV_CLI, std::vector<std::string>{"service", "off"}, worktree, round.path() / "off.out",
                        round.path() / "off.err", false);
        } else {
            HWND window = nullptr;
            ASSERT_TRUE(eventually([&] { return (window = window_of(kivw.id())) != nullptr; }, 30s)) << said();
            DWORD_PTR answer = 0;
            ASSERT_TRUE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 120000,
                                              &answer));
            EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
            session_ends = std::thread([window] {
                DWORD_PTR ignored = 0;
                ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 120000, &ignored);
            });
        }
        EXPECT_TRUE(eventually([&] { return contains(said(), "kiv: stopping after this pull\n"); }, 60s)) << said();
        write_file(release, "");
        EXPECT_EQ(kivw.wait(120s), 0) << said();
        if (off) {
            EXPECT_EQ(off->wait(120s), 0) << off->err();
        }
        if (session_ends.joinable()) session_ends.join();
        EXPECT_TRUE(contains(said(), " 1 commit arrived from origin/" + branch + "\n")) << said();
        EXPECT_TRUE(contains(said(), "kivw: the watch stopped (exit status 0)\n")) << said();
        EXPECT_FALSE(contains(said(), "killing it")) << said();
        EXPECT_EQ(read_normalized(worktree / "seed.txt"), std::string(name) + "\n");
    }
}

// Where the settings live on Windows, with no git needed.
class KivWindowsHome : public ::testing::Test {
protected:
    Result status(const fs::path& cwd) {
        const Program kiv(KIV_CLI, {"status"}, cwd, tmp.path() / "run.out", tmp.path() / "run.err", false);
        const auto code = kiv.wait(60s);
        return {code.value_or(-1), kiv.out(), kiv.err()};
    }
    Scratch tmp;
};

TEST_F(KivWindowsHome, ARelativeKivHomeIsTakenFromTheFolderKivStartsIn) {
    const ScopedEnv home("KIV_HOME", NativeEnv{L"r\u00e9l home"});
    fs::create_directories(tmp.path() / "sub");
    const auto r = status(tmp.path() / "sub");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("settings file: " + kiv::shown_path(tmp.path() / "sub" / u8"r\u00e9l home" /
                                                                    "settings.json") +
                                " (no file yet; showing the defaults)\n"))
        << r.out;
}

TEST_F(KivWindowsHome, WithoutKivHomeTheSettingsAreInLocalAppData) {
    const ScopedEnv home("KIV_HOME", std::nullopt);
    const ScopedEnv local("LOCALAPPDATA", NativeEnv{(tmp.path() / "AppData" / "Local").native()});
    const auto r = status(tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("settings file: " +
                                kiv::shown_path(tmp.path() / "AppData" / "Local" / "kiv" / "settings.json") +
                                " (no file yet; showing the defaults)\n"))
        << r.out;
}

TEST_F(KivWindowsHome, WithNeitherKivHomeNorLocalAppDataItSaysWhatToSet) {
    const ScopedEnv home("KIV_HOME", std::nullopt);
    const ScopedEnv local("LOCALAPPDATA", std::nullopt);
    const ScopedEnv profile("USERPROFILE", std::nullopt);
    const auto r = status(tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kiv: error: LOCALAPPDATA is not set, so kiv cannot tell where its settings live: set"
                     " LOCALAPPDATA, or KIV_HOME to a folder for them\nTry 'kiv --help' for more information.\n");
}

// On Windows no process's working folder can be read, so the pull's check
// for another git at work in the repository counts every git that kiv did
// not start itself: a clean-up waits rather than remove a live lock.
// The check sees every git of the machine (of the Wine prefix, under Wine),
// so ctest runs this test alone (tests/windows.cmake), once everything the
// tests before it started has ended: then the only gits are the test's own,
// and it waits for those alone, never for a quiet moment that a busy machine
// need not give.
TEST(KivWindowsPlatform, AGitThatKivDidNotStartCountsAsAtWork) {
    const Scratch tmp;
    fs::create_directories(tmp.path() / "bin");
    place_as_git(KIV_FAKE_GIT, tmp.path() / "bin");
    const fs::path pid_file = tmp.path() / "helper.pid";
    // The fake git leaves a child of its own (git.exe again), which the test
    // ends once it has been counted: a git whose parent is not this process.
    const ScopedEnv linger("FAKE_GIT_GRANDCHILD_MS", "120000");
    const ScopedEnv pid("FAKE_GIT_PIDFILE", NativeEnv{pid_file.native()});
    const std::vector<fs::path> folders{tmp.path() / "repo"};
    EXPECT_FALSE(kiv::detail::other_git_at_work(folders));
    const Program git(tmp.path() / "bin" / "git.exe", {"status"}, tmp.path(), tmp.path() / "git.out",
                      tmp.path() / "git.err", false);
    ASSERT_TRUE(git.await(0, pid_file));
    // The file is made a moment before its line is written.
    ASSERT_TRUE(kiv::test::eventually([&] { return read_file(pid_file).ends_with('\n'); }, 30s));
    const auto helper_id = static_cast<DWORD>(std::stoul(read_file(pid_file)));
    ASSERT_NE(helper_id, 0u);
    const Handle helper(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      helper_id));
    ASSERT_NE(helper.h, nullptr) << ::GetLastError();
    EXPECT_TRUE(kiv::detail::other_git_at_work(folders));
    // The helper goes, and so does what it started (its console host), which
    // would not notice its end.
    end_children_of(helper.h);
    ::TerminateProcess(helper.h, 1);
    ASSERT_EQ(::WaitForSingleObject(helper.h, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(git.wait(30s));
    // Nothing of the test's own is left, and a git that has ended is not
    // counted.
    EXPECT_FALSE(kiv::detail::other_git_at_work(folders));
}

}  // namespace
