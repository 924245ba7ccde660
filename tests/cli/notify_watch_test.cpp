// A conflict that a watch leaves for the person reaches their desktop once,
// through notify-send (a fake here, writing its arguments into a file), and
// never with --no-notify.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "git/process.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

class NotifyWatch : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(bin);
        write_file(bin / "notify-send",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>'" + told.string() + "'\n");
        fs::permissions(bin / "notify-send", fs::perms::owner_all);
        before_origin_answers(worktree, "echo >> '" + asks.string() + "'");
        // The person's commit deletes the file origin changes: the watch's
        // pull stops on it and waits for them.
        git_ok(worktree, {"rm", "-q", "seed.txt"});
        git_ok(worktree, {"commit", "-q", "-m", "delete"});
        push_change("v2\n");
    }

    // Runs a watch in a desktop session until it has asked origin twice
    // after saying it waits; what notify-send was told, if anything.
    std::optional<std::string> watch(const std::vector<std::string>& options) {
        const char* path = std::getenv("PATH");
        std::string line = "exec /usr/bin/env -C '" + worktree.string() + "' 'PATH=" + bin.string() + ":" +
                           (path != nullptr ? path : "") + "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent" +
                           " DISPLAY=:99 '" KIV_CLI "' watch --interval 1s";
        for (const auto& o : options) line += " " + o;
        line += " 2>'" + err.string() + "'";
        auto p = kiv::detail::Process::spawn({"/bin/sh", "-c", line}, {});
        if (!p) throw std::runtime_error("cannot start the watch");
        const auto ask_count = [&] {
            const std::string text = read_file(asks);
            return std::count(text.begin(), text.end(), '\n');
        };
        std::ptrdiff_t asked = -1;
        const bool waited = eventually(
            [&] {
                if (asked < 0 && read_file(err).find("waiting for you") != std::string::npos) asked = ask_count();
                return asked >= 0 && ask_count() >= asked + 2;
            },
            60s);
        ::kill(static_cast<pid_t>(p->id()), SIGTERM);
        EXPECT_EQ(p->wait_exited().value_or(-1), 0);
        p->reap();
        EXPECT_TRUE(waited) << read_file(err);
        if (!fs::exists(told)) return std::nullopt;
        return read_file(told);
    }

    fs::path bin = tmp.path() / "bin";
    fs::path told = tmp.path() / "told";
    fs::path asks = tmp.path() / "asks";
    fs::path err = tmp.path() / "watch.err";
};

TEST_F(NotifyWatch, AConflictThatWaitsIsToldOnce) {
    const auto said = watch({});
    ASSERT_TRUE(said) << read_file(err);
    EXPECT_TRUE(said->starts_with("--app-name=kiv\n--urgency=critical\nkiv: a conflict waits for you in 'worktree'\n"))
        << *said;
    EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 4) << *said;
}

TEST_F(NotifyWatch, NoNotifyTellsTheDesktopNothing) {
    EXPECT_EQ(watch({"--no-notify"}), std::nullopt);
}

}  // namespace
