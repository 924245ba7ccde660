// Git and environment fixtures for the sync integration tests: temporary
// directories, bare remotes, clones with a test identity, commits, and a guard
// that points KIV_HOME at a directory for the length of a scope. git is started
// directly, without a time limit; any failure stops the test (throws
// kiv::test::Failure). Not thread-safe: HomeGuard changes the process
// environment, so hold the test serialisation lock while one lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

/// The e-mail address of the test identity, in clones and on commits.
inline constexpr std::string_view test_email = "kiv-test@example.invalid";

/// A new, empty, uniquely named directory under the system's temporary
/// location, removed with all its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

struct GitOutput {
    int status = -1;
    std::string out;
    std::string err;
};

/// `git -C dir args...` with empty input; stops the test only when git cannot start.
[[nodiscard]] GitOutput git_output(const std::filesystem::path& dir,
                                   const std::vector<std::string>& args);
/// As git_output, and stops the test when git exits non-zero.
void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);
/// As git_ok, returning standard output trimmed of Unicode white space.
[[nodiscard]] std::string git_stdout(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args);
/// The short name of the current branch, also in a clone of an empty repository.
[[nodiscard]] std::string current_branch(const std::filesystem::path& repo);
/// A bare repository at `path`, on branch main where git supports choosing it.
void init_bare_remote(const std::filesystem::path& path);
/// Clones `source` to `destination` and sets the test identity there.
void clone_repo(const std::filesystem::path& source, const std::filesystem::path& destination);
/// Writes `content` to `file` in `repo`, commits it and returns the short id.
std::string commit_file(const std::filesystem::path& repo, std::string_view file,
                        std::string_view content, std::string_view message);
/// The file's text with CR LF turned into LF; the empty text when unreadable.
[[nodiscard]] std::string read_normalized(const std::filesystem::path& path);
/// Makes `remote` a bare repository holding one commit of "seed.txt"
/// ("seed\n", "seed commit"), pushed from the clone `seeder`, and clones it
/// again into `worktree`; returns the branch: the one the empty seeding
/// clone named, whatever git's default.
std::string seed_remote(const std::filesystem::path& remote, const std::filesystem::path& seeder,
                        const std::filesystem::path& worktree);

/// Commits `content` as "seed.txt" in `seeder` and pushes `branch`.
void push_seed_change(const std::filesystem::path& seeder, const std::string& branch,
                      std::string_view content, std::string_view message = "change");

/// The other machine's push lands on origin just as `machine` pushes, after
/// it last looked: a pre-push hook in `machine` pushes `branch` from
/// `other` first, once (`flag` marks that it did). POSIX shell.
void push_first_from(const std::filesystem::path& machine, const std::filesystem::path& other,
                     const std::string& branch, const std::filesystem::path& flag);

/// True when `git --version` starts and exits with status 0.
[[nodiscard]] bool git_available();

/// Points KIV_HOME at a directory until the guard goes, then restores the
/// previous value exactly, in its native text (or removes the variable when it
/// was unset).
class HomeGuard {
public:
    explicit HomeGuard(const std::filesystem::path& dir);
    ~HomeGuard() noexcept(false);
    HomeGuard(const HomeGuard&) = delete;
    HomeGuard& operator=(const HomeGuard&) = delete;

private:
    std::optional<std::filesystem::path::string_type> previous_;  // native text
    int uncaught_ = 0;
};

/// "[\"a\", \"b\"]": how an argument list shows in failure messages.
[[nodiscard]] std::string render_args(const std::vector<std::string>& args);

}  // namespace kiv::test
