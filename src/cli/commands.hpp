// The commands of `kiv`, each returning the process's exit status:
// 0 success, 1 the pull failed, 2 bad use or bad input (nothing changed),
// 3 waiting for the person (a stopped rebase, their own operation). They
// print what happened for a person: results on stdout, failures and hints
// on stderr; with --json, events on stdout for scripts. Called once, on the
// main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace kiv::cli {

struct PullArgs {
    std::filesystem::path dir = ".";
    std::optional<std::string> branch;
    /// Pull even when origin has nothing new.
    bool force = false;
    /// One JSON object for the outcome, on stdout, instead of the line.
    bool json = false;
    /// Nothing on success; failures and waits still said (kiv pull only).
    bool quiet = false;
};

struct StatusArgs {
    /// A folder of a worktree to show in detail.
    std::optional<std::filesystem::path> dir;
    bool json = false;
    bool verbose = false;
};

struct RestoreArgs {
    std::filesystem::path dir = ".";
    /// "stash@{N}" or "N"; without it, kiv's entries are listed.
    std::optional<std::string> entry;
};

struct ShareArgs {
    /// "on", "off", "status", "without" or "with".
    std::string action = "status";
    std::filesystem::path dir = ".";
    /// With "without" and "with": the file, as given.
    std::filesystem::path file = {};
    /// With "on": files git does not track yet go in too.
    bool new_files = false;
    /// With "on": no question; for scripts, and where no terminal can ask.
    bool yes = false;
};

/// kiv add DIR, kiv remove DIR.
struct AddArgs {
    std::filesystem::path dir = ".";
    bool remove = false;
};

struct UndoArgs {
    std::filesystem::path dir = ".";
};

struct WatchArgs {
    /// pull.dir is the worktree one watch keeps in step.
    PullArgs pull;
    /// The worktrees named; none: the current folder's, or when it is in
    /// none, every worktree added.
    std::vector<std::filesystem::path> dirs;
    /// Every worktree added with `kiv add`, as the list changes.
    bool all = false;
    std::chrono::seconds interval{300};
    /// How long no changed file may have been saved before a pull.
    std::chrono::seconds settle{10};
    bool quiet = false;
    /// Run after each event a person may want to know about.
    std::optional<std::string> exec;
    /// Desktop notifications of what waits for the person (--no-notify: none).
    bool notify = true;
};

[[nodiscard]] int run_pull(const PullArgs& args);
[[nodiscard]] int run_status(const StatusArgs& args);
[[nodiscard]] int run_watch(const WatchArgs& args);
[[nodiscard]] int run_restore(const RestoreArgs& args);
[[nodiscard]] int run_share(const ShareArgs& args);
[[nodiscard]] int run_undo(const UndoArgs& args);
[[nodiscard]] int run_add(const AddArgs& args);

/// "30s", "5m", "1h" or "1d": a whole number above zero and one unit, at
/// most thirty days; nothing for anything else.
[[nodiscard]] std::optional<std::chrono::seconds> parse_interval(std::string_view text);

}  // namespace kiv::cli
