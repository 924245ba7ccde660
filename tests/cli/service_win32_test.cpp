// `kiv service` on Windows, under Wine: the Run value that starts the watch
// at logon, and kivw.exe, which runs it without a window, logs its output and
// ends it when asked. These change the Run key of the current user and the
// session's named objects of the service, so they run only under Wine, whose
// prefix is the test build's own, and one at a time.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<std::wstring> run_value() {
    wchar_t value[4096] = {};
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, run_key, L"kiv", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

std::string text_of(const fs::path& file);

// kiv.exe started as a person's console starts it, in no job of the test's,
// so the watch it starts outlives it; its output through a file.
Ran kiv(const std::vector<std::wstring>& args, const fs::path& scratch) {
    std::wstring line = L"\"" + fs::path(KIV_CLI).make_preferred().wstring() + L"\"";
    for (const auto& a : args) line += L" " + a;
    const fs::path out = scratch / "kiv-output.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = file;
    si.hStdError = file;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(file);
    if (!started) return {};
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, 120000);
    DWORD status = 99;
    ::GetExitCodeProcess(pi.hProcess, &status);
    ::CloseHandle(pi.hProcess);
    std::string text = text_of(out);
    std::erase(text, '\r');
    return {static_cast<int>(status), text, text};
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool mutex_held() {
    const HANDLE m = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\kiv-service-running");
    if (m == nullptr) return false;
    ::CloseHandle(m);
    return true;
}

class KivService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!under_wine()) GTEST_SKIP() << "changes the person's Run key: only under Wine's private prefix";
    }
    TempDir tmp;
};

TEST_F(KivService, OnSetsTheRunValueThatStartsTheWatchWithItsLogAndOffRemovesIt) {
    const fs::path folder = fs::path(KIV_CLI).make_preferred().parent_path();
    const Ran on = kiv({L"service", L"on"}, tmp.path());
    ASSERT_EQ(on.status, 0) << on.err;
    const auto value = run_value();
    ASSERT_TRUE(value);
    const std::wstring launcher = L"\"" + (folder / L"kivw.exe").wstring() + L"\" --log ";
    EXPECT_EQ(value->substr(0, launcher.size()), launcher);
    EXPECT_TRUE(value->ends_with(L" watch --all"));

    const Ran status = kiv({L"service", L"status"}, tmp.path());
    EXPECT_NE(status.out.find("kiv service: on"), std::string::npos) << status.out;
    const auto at = status.out.find("log: '");
    ASSERT_NE(at, std::string::npos) << status.out;
    const std::string log = status.out.substr(at + 6, status.out.find('\'', at + 6) - at - 6);
    EXPECT_TRUE(log.ends_with("\\kiv\\watch.log")) << log;
    // What the watch printed is in the log, whatever it said.
    EXPECT_TRUE(eventually([&] { return text_of(log).find("kiv") != std::string::npos; }, 60000ms));

    const Ran off = kiv({L"service", L"off"}, tmp.path());
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(run_value());
    EXPECT_FALSE(mutex_held());
    EXPECT_NE(kiv({L"service", L"status"}, tmp.path()).out.find("kiv service: off"), std::string::npos);
    EXPECT_NE(kiv({L"service", L"off"}, tmp.path()).out.find("off already"), std::string::npos);
}

// kivw.exe beside a "kiv.exe" that prints and then sleeps for ten minutes
// (the fake git): the log gains its line, a second launcher leaves it alone,
// and the stop event ends it long before the sleep would. This "kiv.exe"
// hears no stop event, so kivw.exe kills it after the grace, and says so.
TEST_F(KivService, TheLauncherLogsItsWatchRunsOneAndEndsItWhenAsked) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(KIV_CLI).parent_path() / "kivw.exe", bin / "kivw.exe");
    fs::copy_file(KIV_FAKE_GIT, bin / "kiv.exe");
    const fs::path log = tmp.path() / "logs" / "watch.log";
    fs::create_directories(log.parent_path());
    { std::ofstream(log, std::ios::binary) << "an earlier run\r\n"; }
    ScopedEnv says("FAKE_GIT_STDOUT", "the watch runs\n");
    ScopedEnv sleeps("FAKE_GIT_SLEEP_MS", "600000");

    std::wstring line = L"\"" + (bin / "kivw.exe").wstring() + L"\" --log \"" + log.wstring() + L"\" watch --all";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION first{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &first));
    ::CloseHandle(first.hThread);
    EXPECT_TRUE(eventually([&] { return text_of(log).find("the watch runs") != std::string::npos; }, 60000ms));
    EXPECT_EQ(text_of(log).rfind("an earlier run\r\n", 0), 0u);

    // A kiv beside this launcher tells since when it runs.
    fs::copy_file(KIV_CLI, bin / "kiv-beside.exe");
    std::wstring status_line = L"\"" + (bin / "kiv-beside.exe").wstring() + L"\" service status";
    const fs::path status_out = tmp.path() / "status.txt";
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const HANDLE file = ::CreateFileW(status_out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        STARTUPINFOW status_si{};
        status_si.cb = sizeof status_si;
        status_si.dwFlags = STARTF_USESTDHANDLES;
        status_si.hStdOutput = file;
        status_si.hStdError = file;
        PROCESS_INFORMATION status{};
        ASSERT_TRUE(::CreateProcessW(nullptr, status_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &status_si, &status));
        ::CloseHandle(file);
        ::CloseHandle(status.hThread);
        EXPECT_EQ(::WaitForSingleObject(status.hProcess, 120000), WAIT_OBJECT_0);
        ::CloseHandle(status.hProcess);
    }
    EXPECT_NE(text_of(status_out).find("running since "), std::string::npos) << text_of(status_out);

    PROCESS_INFORMATION second{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &second));
    ::CloseHandle(second.hThread);
    EXPECT_EQ(::WaitForSingleObject(second.hProcess, 60000), WAIT_OBJECT_0);
    DWORD second_status = 99;
    ::GetExitCodeProcess(second.hProcess, &second_status);
    EXPECT_EQ(second_status, 0u);
    ::CloseHandle(second.hProcess);
    EXPECT_EQ(::WaitForSingleObject(first.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    const HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\kiv-service-stop");
    ASSERT_NE(stop, nullptr);
    ::SetEvent(stop);
    ::CloseHandle(stop);
    EXPECT_EQ(::WaitForSingleObject(first.hProcess, 120000), WAIT_OBJECT_0);
    if (::WaitForSingleObject(first.hProcess, 0) != WAIT_OBJECT_0) ::TerminateProcess(first.hProcess, 99);
    DWORD first_status = 99;
    ::GetExitCodeProcess(first.hProcess, &first_status);
    EXPECT_EQ(first_status, 1u);
    EXPECT_NE(text_of(log).find("kivw: stopping the watch (asked to stop)\r\n"
                                "kivw: the watch did not stop within 30 s; killing it\r\n"),
              std::string::npos)
        << text_of(log);
    ::CloseHandle(first.hProcess);
    EXPECT_TRUE(eventually([] { return !mutex_held(); }, 60000ms));
}

}  // namespace
