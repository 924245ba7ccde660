// One pull's access to a worktree: its git commands, each run in the
// worktree with its limit, and the clean-up after a git that was ended from
// outside (a time limit, someone's signal). Such a git had no chance to
// remove its lock files; they are removed, but only when no other git is at
// work in the repository, since a lock of the person's own git is
// indistinguishable from ours. What cannot be cleaned now is remembered in
// the git directory ("kiv-pull-running") for the next pull, which also
// finds it there when the pulling process itself was killed. A Session
// belongs to one thread. Internal.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <kiv/git/run_git.hpp>
#include "sync/repo/git_dir.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/pull_types.hpp>

namespace kiv::detail {

class Session {
public:
    /// `home` is kiv's home folder, left out of the worktree's stash when it
    /// lies inside, and where outcomes are recorded (else resolved per record). `tracked`: the caller holds the worktree's pull lock, so
    /// the session may settle what an earlier pull left and leave word for
    /// the next.
    Session(const std::filesystem::path& worktree, const PullOptions& options,
            const std::optional<std::filesystem::path>& home, bool tracked);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// git -C <worktree> args..., bounded by `limit`.
    std::expected<std::string, GitRunError> git(std::vector<std::string> args,
                                                std::chrono::nanoseconds limit,
                                                const GitEnvironment& env = {});

    /// git -C <worktree> args... for a transfer: ended only when it writes
    /// nothing for `silence`, or once options().fetch_overall_limit has
    /// passed; each line of its standard error goes to options().progress
    /// as it arrives. Through options().runner when set, which gets
    /// `silence` as a plain limit.
    std::expected<std::string, GitRunError> git_while_heard(std::vector<std::string> args,
                                                            std::chrono::nanoseconds silence,
                                                            const GitEnvironment& env = {});

    /// git -C <worktree> args... with `input` on its standard input: its
    /// outputs and exit code, whatever the code.
    std::expected<GitOutput, GitRunError> output(std::vector<std::string> args,
                                                 std::chrono::nanoseconds limit,
                                                 std::string_view input = {},
                                                 const GitEnvironment& env = {});

    [[nodiscard]] const std::string& dir() const noexcept { return dir_; }
    [[nodiscard]] const std::filesystem::path& worktree() const noexcept { return worktree_; }
    [[nodiscard]] const PullOptions& options() const noexcept { return options_; }
    [[nodiscard]] const std::optional<GitDirs>& dirs() const noexcept { return dirs_; }
    /// A pathspec that leaves kiv's home folder out, when it lies in the worktree.
    [[nodiscard]] const std::optional<std::string>& own_files_exclusion() const noexcept {
        return own_files_;
    }
    /// A file of ours in the worktree's git directory, when there is one.
    /// Whatever was planted under its name that is no regular file (a link,
    /// a FIFO, a device, an empty folder) is removed first, so kiv and the
    /// git it hands the path to find nothing or a file; nothing when a
    /// folder with content is in the way. Read and write it with
    /// read_own_file and write_own_file (sync/repo/own_file.hpp).
    [[nodiscard]] std::optional<std::filesystem::path> own_file(std::string_view name) const;
    [[nodiscard]] static std::optional<std::filesystem::path> own_file_of(
        const std::filesystem::path& worktree, std::string_view name);
    // Each of these is a locked read-modify-write of the settings file, and
    // a pull makes few: record() once, with the outcome that ends it (a
    // failure, the rebase's result, or a look that found nothing new), and
    // count_abort() at the moment an abort happened, not at the end. A pull
    // killed after its abort (a logout, a second Ctrl-C) has then still
    // counted it, and an abort that leaves the pull failing is counted and
    // recorded alike; gathering both into one write at the end would lose
    // the count whenever the end never comes.
    /// Records a git outcome in the settings file the session resolved once.
    void record(const std::expected<std::string, GitRunError>& result) const;
    /// Counts an abort there.
    void count_abort() const;
    /// Changes the worktree's own record there.
    /// Nothing, or why the settings file could not be read or written, in
    /// words that name it.
    [[nodiscard]] std::optional<std::string> update_worktree(
        const std::function<void(WorktreeRecord&)>& change) const;
    /// A read-only git query that may run on another thread (no clean-up).
    [[nodiscard]] std::expected<std::string, GitRunError> query(std::vector<std::string> args) const;

private:
    void settle_earlier_pull();
    /// Waits at most `wait` for no other git to be at work; true when none is.
    bool quiet_within(std::chrono::milliseconds wait);
    void clean_up_after_a_kill();

    std::filesystem::path worktree_;
    std::string dir_;
    PullOptions options_;
    std::optional<GitDirs> dirs_;
    std::optional<std::string> own_files_;
    std::optional<std::filesystem::path> settings_file_;
    bool tracked_ = false;
    /// Leftovers created since then may be a killed git's of ours.
    std::chrono::system_clock::time_point since_{};
    /// A clean-up that must wait for a quieter moment.
    bool owed_ = false;
    std::optional<std::vector<std::filesystem::path>> folders_;
};

/// Removes a file of ours (a scratch index) when the scope ends, whatever
/// the way out.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path p) : path_(std::move(p)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::filesystem::path path_;
};

/// A pathspec that leaves kiv's home folder out of git's view of the
/// worktree, when it lies inside; nothing otherwise.
[[nodiscard]] std::optional<std::string> own_files_pathspec(const std::filesystem::path& home,
                                                            const std::filesystem::path& worktree);

/// recover_interrupted_rebase: aborts whatever rebase is under way, after
/// keeping the person's work and commits.
[[nodiscard]] std::expected<bool, GitRunError> recover_any_rebase(
    const std::filesystem::path& worktree, const PullOptions& options);

}  // namespace kiv::detail
