// `kiv service` on Linux, driven as a person runs it: HOME and
// XDG_CONFIG_HOME in a temporary folder, and a fake systemctl as the whole
// PATH, which records each run, so no test reaches the real user manager.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/service.hpp"
#include "common/test_support.hpp"
#include "git/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

// Runs the built kiv as a child process and checks its exit status, its output, the unit file it
// leaves and the systemctl runs it makes, which the script below appends to a log, one line a run.
// The fixture's tests share that path: each call of kiv() starts from an emptied environment, and
// what one call writes into the temporary folder is there for the next, so their steps depend on
// order. The ServiceText tests call the status and quoting functions directly, with no process.
constexpr const char* fake_systemctl = R"(#!/bin/sh
printf '%s\n' "$*" >>"$FAKE_SYSTEMCTL_LOG"
case "$*" in *"$FAKE_SYSTEMCTL_FAIL"*)
    if [ -n "$FAKE_SYSTEMCTL_FAIL" ]; then
        echo "Failed to connect to bus: No medium found" >&2
        exit 1
    fi
esac
case "$2" in show)
    printf 'UnitFileState=enabled\nActiveState=active\nSubState=running\n'
    printf 'ActiveEnterTimestamp=Sun 2027-01-03 01:00:00 UTC\nResult=success\n'
esac
exit 0
)";

// A status of -1 stands for a kiv that could not be started or gave no exit status, so a check for
// 0 or 1 fails on it.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        // The script's failure pattern matches every run while FAKE_SYSTEMCTL_FAIL is empty or
        // unset, hence its inner -n test. It looks for "show" in the second word because the first
        // is --user. It needs only shell builtins, since PATH holds no other folder.
        write_file(bin() / "systemctl", fake_systemctl);
        fs::permissions(bin() / "systemctl", fs::perms::owner_all);
    }

    [[nodiscard]] fs::path bin() const { return tmp.path() / "bin"; }
    [[nodiscard]] fs::path home() const { return tmp.path() / "home"; }
    [[nodiscard]] fs::path log() const { return tmp.path() / "systemctl.log"; }
    // Right only where XDG_CONFIG_HOME is the config folder, as in kiv()'s default environment;
    // with HOME alone the unit lies elsewhere.
    [[nodiscard]] fs::path unit() const { return tmp.path() / "config" / "systemd" / "user" / "kiv-watch.service"; }

    // kiv in an environment of the test's alone: env -i, then these.
    Ran kiv(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home().string(),
                                         "PATH=" + bin().string(), "FAKE_SYSTEMCTL_LOG=" + log().string()};
        // The defaults are all or nothing: a test that passes even one variable must name every
        // other one it needs. That is how a test leaves XDG_RUNTIME_DIR or XDG_CONFIG_HOME out.
        if (env.empty())
            env = {"XDG_CONFIG_HOME=" + (tmp.path() / "config").string(),
                   "XDG_RUNTIME_DIR=" + (tmp.path() / "run").string()};
        argv.insert(argv.end(), env.begin(), env.end());
        // env takes assignments up to the first word that is none, so the program comes after all
        // variables and before its own arguments.
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = kiv::detail::Process::spawn(argv, {});
        if (!p) return {};
        // The output is read before the wait: a child blocked on a full pipe would never exit.
        auto output = p->communicate({}, 60s);
        const auto status = p->wait_exited();
        p->reap();
        return {status.value_or(-1), std::move(output.out), std::move(output.err)};
    }

    // A log that does not exist reads as no runs, so a test can remove it to count afresh.
    [[nodiscard]] std::string runs() const { return fs::exists(log()) ? read_file(log()) : ""; }

    TempDir tmp;
    // Canonical, as the unit's ExecStart line is compared with this very text. Not const: one test
    // puts a copy under another path here.
    std::string program = fs::canonical(KIV_CLI).string();
};

TEST_F(Service, OnWritesOneUnitThatRunsThisKivAndStartsIt) {
    struct Case {
        const char* name;
        bool xdg_config_home;
    };
    for (const Case c : {Case{"XDG_CONFIG_HOME set", true}, Case{"HOME alone", false}}) {
        SCOPED_TRACE(c.name);
        // runs() is compared as a whole below, so the first case's lines must not remain.
        fs::remove(log());
        const fs::path expected_unit =
            c.xdg_config_home ? unit() : home() / ".config" / "systemd" / "user" / "kiv-watch.service";
        // Never empty, so kiv() does not add its default XDG_CONFIG_HOME to the HOME-alone case.
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (tmp.path() / "run").string()};
        if (c.xdg_config_home) env.push_back("XDG_CONFIG_HOME=" + (tmp.path() / "config").string());
        const Ran on = kiv({"service", "on"}, env);
        EXPECT_EQ(on.status, 0) << on.err;
        ASSERT_TRUE(fs::exists(expected_unit)) << on.out;
        const std::string text = read_file(expected_unit);
        // The newlines on both sides pin the whole line: nothing may precede the key or follow the
        // last word.
        EXPECT_NE(text.find("\nExecStart=\"" + program + "\" \"watch\" \"--all\"\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
        EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos);
        // The order matters: the manager must reload before it knows a new unit, and a restart,
        // unlike a start, also makes a service that runs already take up the new one.
        EXPECT_EQ(runs(), "--user daemon-reload\n--user enable kiv-watch.service\n--user restart kiv-watch.service\n");
        EXPECT_NE(on.out.find("journalctl --user -u kiv-watch.service"), std::string::npos) << on.out;
        // How linger works, and what to do where it is refused, unless it is on already.
        if (const passwd* pw = ::getpwuid(::getuid());
            pw != nullptr && !fs::exists(fs::path("/var/lib/systemd/linger") / pw->pw_name)) {
            // The newline right after the command tells this form from the sudo one, where the
            // user's name follows.
            EXPECT_NE(on.out.find("loginctl enable-linger\n"), std::string::npos) << on.out;
            EXPECT_NE(on.out.find("sudo loginctl enable-linger '" + std::string(pw->pw_name) + "'"), std::string::npos)
                << on.out;
        }
    }
}

TEST_F(Service, StatusSaysWhetherItRunsSinceWhenAndOffUndoesOn) {
    // The fake reports an enabled, running unit whatever came before, so "off" cannot rest on
    // systemctl's answer alone.
    EXPECT_NE(kiv({"service", "status"}).out.find("kiv service: off"), std::string::npos);
    ASSERT_EQ(kiv({"service", "on"}).status, 0);
    const Ran status = kiv({"service"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("kiv service: on\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("running since Sun 2027-01-03 01:00:00 UTC\n"), std::string::npos) << status.out;
    const Ran overall = kiv({"status"});
    EXPECT_NE(overall.out.find("\nservice: on, running since Sun 2027-01-03 01:00:00 UTC\n"), std::string::npos)
        << overall.out;
    fs::remove(log());
    const Ran off = kiv({"service", "off"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(unit()));
    // Disabling with --now also stops the service; the reload then lets the manager forget the
    // deleted unit.
    EXPECT_EQ(runs(), "--user disable --now kiv-watch.service\n--user daemon-reload\n");
    // Turning off what is off already is a success, not an error.
    const Ran again = kiv({"service", "off"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("off already"), std::string::npos) << again.out;
    EXPECT_NE(kiv({"service", "status"}).out.find("kiv service: off"), std::string::npos);
    EXPECT_NE(kiv({"status"}).out.find("\nservice: off ("), std::string::npos);
}

TEST(ServiceText, StatusSaysWhatCanBeToldOfTheService) {
    using kiv::cli::ServiceState;
    struct Case {
        const char* name;
        ServiceState state;
        std::optional<std::string> last_look;
        const char* line;
    };
    // Made by a function: GCC 12 at -O3 takes a string member of an
    // aggregate in a table for uninitialized.
    const auto state = [](bool on, std::optional<bool> running, const char* since) {
        ServiceState st;
        st.on = on;
        st.running = running;
        st.since = since;
        return st;
    };
    // The off row passes a last look that its line must leave out. An empty optional for running
    // means unknown, which reads differently from false, a service known to be stopped.
    const Case cases[] = {
        {"off", state(false, std::nullopt, ""), "now",
         "service: off ('kiv service on' keeps your worktrees in step from each login)"},
        {"running", state(true, true, "Sun 2027-01-03 01:00:00 UTC"), "10:00 (2 minutes ago)",
         "service: on, running since Sun 2027-01-03 01:00:00 UTC; last look 10:00 (2 minutes ago)"},
        {"stopped", state(true, false, ""), std::nullopt, "service: on, not running ('kiv service' says more)"},
        {"no manager to ask", state(true, std::nullopt, ""), std::nullopt,
         "service: on, whether it runs cannot be told here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::cli::service_status_line(c.state, c.last_look), c.line);
    }
}

TEST_F(Service, WithoutAUserManagerItSaysWhatToDo) {
    // Without XDG_RUNTIME_DIR kiv gives up before it runs systemctl at all, which the empty log
    // below proves.
    const Ran on = kiv({"service", "on"}, {"XDG_CONFIG_HOME=" + (tmp.path() / "config").string()});
    EXPECT_EQ(on.status, 1);
    EXPECT_NE(on.err.find("no systemd user manager runs"), std::string::npos) << on.err;
    EXPECT_NE(on.err.find("kiv service on"), std::string::npos) << on.err;
    EXPECT_EQ(runs(), "");

    // A session whose manager cannot be reached: systemctl's own words, and the way out.
    const Ran refused = kiv({"service", "on"}, {"XDG_CONFIG_HOME=" + (tmp.path() / "config").string(),
                                                 "XDG_RUNTIME_DIR=" + (tmp.path() / "run").string(),
                                                 "FAKE_SYSTEMCTL_FAIL=daemon-reload"});
    // The fake fails on the daemon-reload run; its stderr has to reach the person along with kiv's
    // own advice.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Failed to connect to bus"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("not su or sudo"), std::string::npos) << refused.err;
}

TEST_F(Service, TheUnitNamesAnOddPathSoSystemdFindsIt) {
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
    // A space, a specifier and a variable in the folder's name: each would
    // change the path if the unit held it as it stands.
    const fs::path odd = tmp.path() / "odd dir %h $HOME" / "kiv";
    fs::create_directories(odd.parent_path());
    fs::copy_file(KIV_CLI, odd);
    // From here kiv() runs the copy, so the unit it writes names the odd path.
    program = odd.string();
    ASSERT_EQ(kiv({"service", "on"}).status, 0);
    // The real systemd-analyze judges the unit, with the real PATH: it reads the quoting back and
    // complains if the program it arrives at cannot be run.
    auto verify = kiv::detail::Process::spawn(
        {"/usr/bin/env", "-i", "HOME=" + home().string(), "PATH=/usr/bin:/bin", "/usr/bin/systemd-analyze",
         "verify", "--man=no", unit().string()},
        {});
    ASSERT_TRUE(verify);
    auto output = verify->communicate({}, 60s);
    EXPECT_EQ(verify->wait_exited().value_or(-1), 0) << output.err;
    verify->reap();
}

TEST(ServiceText, WordsAreQuotedAsSystemdAndWindowsReadThemBack) {
    struct Case {
        const char* arg;
        const char* systemd;
        const char* systemd_program;
        const char* windows;
    };
    constexpr Case cases[] = {
        {"watch", R"("watch")", R"("watch")", "watch"},
        {"", R"("")", R"("")", R"("")"},
        {"/a b/kiv", R"("/a b/kiv")", R"("/a b/kiv")", R"("/a b/kiv")"},
        {"50%h$HOME", R"("50%%h$$HOME")", R"("50%%h$HOME")", "50%h$HOME"},
        {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")", R"("say \"hi\"")"},
        {R"(C:\a b\)", R"("C:\\a b\\")", R"("C:\\a b\\")", R"("C:\a b\\")"},
        {R"(a\"b)", R"("a\\\"b")", R"("a\\\"b")", R"("a\\\"b")"},
        {"line\nbreak", R"("line\x0abreak")", R"("line\x0abreak")", "\"line\nbreak\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(kiv::cli::systemd_quoted(c.arg), c.systemd);
        // The second argument asks for the form of ExecStart's first word.
        EXPECT_EQ(kiv::cli::systemd_quoted(c.arg, true), c.systemd_program);
        EXPECT_EQ(kiv::cli::windows_quoted(c.arg), c.windows);
    }
    // The program is quoted even without a space in its path, while plain words such as watch stay
    // bare.
    EXPECT_EQ(kiv::cli::windows_run_line(R"(C:\P\kiv\kivw.exe)", R"(C:\U\a b\kiv\watch.log)"),
              R"("C:\P\kiv\kivw.exe" --log "C:\U\a b\kiv\watch.log" watch --all)");
}

}  // namespace
