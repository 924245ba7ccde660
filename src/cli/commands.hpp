// The three commands of `kiv`, each returning the process's exit status:
// 0 success, 1 the pull failed, 2 bad use or bad input (nothing changed),
// 3 waiting for the person (a stopped rebase, their own operation).
// They print what happened for a person: results on stdout, failures and
// hints on stderr. Called once, on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_waiting = 3;

struct PullArgs {
    std::filesystem::path dir = ".";
    std::optional<std::string> branch;
    /// Pull even when origin has nothing new.
    bool force = false;
};

struct StatusArgs {
    /// A folder of a worktree whose own state (a stopped rebase) is shown too.
    std::optional<std::filesystem::path> dir;
    bool json = false;
    bool verbose = false;
};

struct WatchArgs {
    PullArgs pull;
    std::chrono::seconds interval{300};
    /// How long no changed file may have been saved before a pull.
    std::chrono::seconds settle{10};
    bool quiet = false;
};

[[nodiscard]] int run_pull(const PullArgs& args);
[[nodiscard]] int run_status(const StatusArgs& args);
[[nodiscard]] int run_watch(const WatchArgs& args);

/// "30s", "5m" or "1h": a whole number above zero and one unit, at most
/// thirty days; nothing for anything else.
[[nodiscard]] std::optional<std::chrono::seconds> parse_interval(std::string_view text);

}  // namespace kiv::cli
