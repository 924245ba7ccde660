// The watch's desktop notifications on Windows: a balloon of a tray icon on
// a thread of its own. Whatever the shell makes of it (under Wine there may
// be no tray at all), showing one returns at once, and the icons are gone
// and their threads ended when the desktop is.
#include <gtest/gtest.h>

#include "cli/notify.hpp"
#include "common/test_support.hpp"

namespace {

TEST(NotifyWindows, BalloonsReturnAtOnceAndEndWithTheDesktop) {
    kiv::cli::Desktop desktop;
    desktop.notify({"kiv: a conflict waits for you in 'notes'", "a rebase stopped on 'a.txt'",
                    kiv::NoticeUrgency::Critical});
    // Texts longer than the balloon's fields, with a character outside the
    // BMP where they are cut, and control characters.
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "\xf0\x9f\x93\x9d\x01";
    desktop.notify({long_text, long_text, kiv::NoticeUrgency::Normal});
    desktop.notify({"", "", kiv::NoticeUrgency::Normal});
}

TEST(NotifyWindows, TheNotifierHearsTheWatchsEvents) {
    // The notifier reads the settings: a home of the test's own.
    kiv::test::TempDir home;
    kiv::test::ScopedEnv kiv_home{"KIV_HOME", home.path().string()};
    kiv::cli::Notifier notifier(true);
    kiv::cli::Event e;
    e.outcome = "push-refused";
    e.worktree = "C:\\Users\\someone\\notes";
    e.message = "origin refused the push of 'main': denied";
    notifier.hear(e);
    notifier.hear(e);
}

}  // namespace
