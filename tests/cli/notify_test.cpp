// The watch's desktop notifications on Linux: notify-send, a fake one here
// that writes its arguments into a file, is run only where a desktop session
// exists, only from PATH's absolute folders, with the notice's text as
// arguments that no shell reads; where it is missing, slow or failing,
// nothing fails.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kiv/settings_store/preferences.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/worktree_key.hpp>

#include "cli/notify.hpp"
#include "common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScopedEnv;
using kiv::test::write_file;

class Notify : public testing::Test {
protected:
    Notify() {
        fs::create_directories(bin);
        // Each argument a line: the texts carry no newline once shown.
        place("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + argv_file.string() + "'\n");
    }

    void place(const std::string& script) const {
        write_file(bin / "notify-send", script);
        fs::permissions(bin / "notify-send", fs::perms::owner_all);
    }

    [[nodiscard]] std::optional<std::string> argv() const {
        if (!fs::exists(argv_file)) return std::nullopt;
        return read_file(argv_file);
    }

    kiv::test::TempDir tmp;
    fs::path bin = tmp.path() / "bin";
    fs::path argv_file = tmp.path() / "argv";
    ScopedEnv home{"KIV_HOME", (tmp.path() / "home").string()};
    ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
    ScopedEnv display{"DISPLAY", ":99"};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(Notify, NotifySendHearsTheNoticeAsArgumentsShownAsText) {
    kiv::cli::Desktop desktop;
    desktop.notify({"kiv: a conflict waits for you in 'no\ttes'",
                    "a rebase stopped on '<a href=\"x\">' & more\n$(touch gotcha)", kiv::NoticeUrgency::Critical});
    EXPECT_EQ(argv(), "--app-name=kiv\n--urgency=critical\n"
                      "kiv: a conflict waits for you in 'no\\x09tes'\n"
                      "a rebase stopped on '&lt;a href=\"x\"&gt;' &amp; more\\x0a$(touch gotcha)\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "gotcha"));
}

TEST_F(Notify, ATextThatLooksLikeAnOptionStaysText) {
    kiv::cli::Desktop desktop;
    desktop.notify({"-t", "--help", kiv::NoticeUrgency::Normal});
    EXPECT_EQ(argv(), "--app-name=kiv\n--urgency=normal\n -t\n --help\n");
}

TEST_F(Notify, OnlyADesktopSessionIsNotified) {
    const fs::path with_bus = tmp.path() / "run-with-bus";
    fs::create_directories(with_bus);
    write_file(with_bus / "bus", "");
    const fs::path without_bus = tmp.path() / "run-without-bus";
    fs::create_directories(without_bus);
    struct Case {
        const char* name;
        std::optional<std::string> bus;
        std::optional<std::string> runtime;
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        bool notified;
    };
    const Case cases[] = {
        {"a session bus and an X display", "unix:path=/nonexistent", {}, ":99", {}, true},
        {"the bus in XDG_RUNTIME_DIR, and Wayland", {}, with_bus.string(), {}, "wayland-0", true},
        {"no session at all (a server, a container)", {}, {}, {}, {}, false},
        {"a bus but no display (a login over ssh)", "unix:path=/nonexistent", with_bus.string(), {}, {}, false},
        {"a display but no bus", {}, without_bus.string(), ":99", {}, false},
        {"empty values", "", "", "", "", false},
        {"a relative XDG_RUNTIME_DIR", {}, "run-with-bus", ":99", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(argv_file);
        ScopedEnv b{"DBUS_SESSION_BUS_ADDRESS", c.bus};
        ScopedEnv r{"XDG_RUNTIME_DIR", c.runtime};
        ScopedEnv d{"DISPLAY", c.display};
        ScopedEnv w{"WAYLAND_DISPLAY", c.wayland};
        const fs::path before = fs::current_path();
        fs::current_path(tmp.path());  // where the relative XDG_RUNTIME_DIR would lead
        kiv::cli::Desktop().notify({"kiv: in step again", "body", kiv::NoticeUrgency::Normal});
        fs::current_path(before);
        EXPECT_EQ(argv().has_value(), c.notified);
    }
}

TEST_F(Notify, MissingSlowOrFailingNotifySendFailsNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> script;
        std::string path;
    };
    const Case cases[] = {
        {"no notify-send anywhere", std::nullopt, bin.string()},
        // A folder that is no absolute one is never searched, as for git.
        {"notify-send only in a relative folder", "#!/bin/sh\ntouch '" + argv_file.string() + "'\n", "bin"},
        {"notify-send that fails", "#!/bin/sh\necho 'no server' >&2\nexit 1\n", bin.string()},
        {"notify-send that never answers", "#!/bin/sh\nexec /bin/sleep 600\n", bin.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "notify-send");
        if (c.script) place(*c.script);
        ScopedEnv p{"PATH", c.path};
        const fs::path before = fs::current_path();
        fs::current_path(tmp.path());
        kiv::cli::Desktop().notify({"kiv: pulls keep failing", "body", kiv::NoticeUrgency::Normal});
        fs::current_path(before);
        EXPECT_FALSE(argv().has_value());
    }
}

// The watch's notifier: a notice once, as the rules give it, and nothing
// at all when the person turned notifications off, for this watch or in the
// settings (read when a notice is due: a watch already running obeys).
TEST_F(Notify, TheNotifierShowsEachNoticeOnceAndNothingWhenOff) {
    const auto failed = [] {
        kiv::cli::Event e;
        e.outcome = "failed";
        e.worktree = "/home/someone/notes";
        e.message = "kiv could not reach origin";
        return e;
    }();
    struct Case {
        const char* name;
        bool watch_option;
        std::optional<bool> setting;
    };
    const Case cases[] = {
        {"on", true, std::nullopt},
        {"on in the settings", true, true},
        {"--no-notify", false, std::nullopt},
        {"off in the settings", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(argv_file);
        fs::remove_all(tmp.path() / "home");
        kiv::cli::Notifier notifier(c.watch_option);
        if (c.setting) {
            ASSERT_TRUE(kiv::save_preferences({.notifications = *c.setting}));
        }
        const bool enabled = c.watch_option && c.setting.value_or(true);
        notifier.hear(failed);
        notifier.hear(failed);
        EXPECT_FALSE(argv().has_value());
        notifier.hear(failed);
        if (!enabled) {
            EXPECT_FALSE(argv().has_value());
            continue;
        }
        EXPECT_EQ(argv(), "--app-name=kiv\n--urgency=normal\nkiv: pulls keep failing in 'notes'\n"
                          "kiv could not reach origin\n");
        fs::remove(argv_file);
        notifier.hear(failed);
        EXPECT_FALSE(argv().has_value());
    }
}

// The worktree's record counts the failures: one failure of a worktree kiv
// tries once a day is told at once, not days later.
TEST_F(Notify, AWorktreeTriedOnceADayIsToldAtItsFirstFailure) {
    const fs::path top = tmp.path() / "notes";
    fs::create_directories(top);
    ASSERT_TRUE(kiv::update_worktree_record(kiv::worktree_key(top), [](kiv::WorktreeRecord& r) {
        r.state = kiv::WorktreeState::Failing;
        r.consecutive_failures = 1;
    }));
    kiv::cli::Event e;
    e.outcome = "failed";
    e.worktree = top;
    e.message = "origin says the repository does not exist";
    kiv::cli::Notifier notifier(true);
    notifier.hear(e);
    EXPECT_EQ(argv(), "--app-name=kiv\n--urgency=normal\nkiv: pulls keep failing in 'notes'\n"
                      "origin says the repository does not exist\n");
}

}  // namespace
