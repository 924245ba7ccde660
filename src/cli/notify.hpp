// Desktop notifications of a watch: what decide_notice finds worth telling,
// shown where a desktop session exists, and nothing at all where none does
// (a server, a container, a login without a desktop). Nothing here fails:
// a notification that cannot be shown is left unshown. One source per
// platform (notify_posix.cpp: notify-send; notify_win32.cpp: a tray
// balloon), chosen by CMake. Called on the watch's main thread only.
#pragma once

#include <memory>
#include <string>

#include <kiv/sync/notify_rules.hpp>

#include "cli/output.hpp"

namespace kiv::cli {

struct Notification {
    std::string title;
    /// Plain text; shown on one line, cut where it runs long.
    std::string body;
    NoticeUrgency urgency = NoticeUrgency::Normal;
};

/// The desktop of the session kiv runs in.
class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    /// Shows `n` where a desktop session exists; else does nothing. Linux:
    /// notify-send, found in PATH's absolute folders as git is, given a few
    /// seconds. Windows: returns at once; the balloon's tray icon stays for
    /// a few seconds, and is removed then or when this Desktop ends.
    void notify(const Notification& n);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// What a watch of one worktree tells its desktop.
class Notifier {
public:
    /// `enabled` false (the person's --no-notify): nothing is ever shown;
    /// nor while settings.json holds "notifications": false.
    explicit Notifier(bool enabled) : enabled_(enabled) {}

    /// Hears every event the watch tells, and shows those decide_notice
    /// finds worth it.
    void hear(const Event& e);

private:
    bool enabled_;
    NoticeMemory memory_;
    Desktop desktop_;
};

}  // namespace kiv::cli
