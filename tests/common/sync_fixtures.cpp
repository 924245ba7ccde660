/*
 * Runs real git as child processes and builds on that the repositories tests work in: a bare
 * remote, clones of it, commits and pushes. The fixtures go through run_or_fail, which turns a git
 * that could not be run into a failed test but hands back a non-zero exit status; git_output
 * passes that status on, while git_ok and git_stdout fail on it. The state shared between tests is
 * the environment, where a guard sets KIV_HOME and puts the earlier value back.
 */
#include "common/sync_fixtures.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>

#include "common/test_platform.hpp"
#include "git/process.hpp"
#include <kiv/text/text.hpp>
#include "harness/harness.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) {
    std::string text = p.string();
    if (!is_valid_utf8(text)) fail("path is not valid UTF-8: " + quote_text(lossy_utf8(text)));
    return text;
}

struct Run {
    int status = -1;
    detail::ProcessOutput output;
};

// Starts git with `args` (git's own first) and waits for it; nullopt with
// `error` set when it could not be started or waited for, and `started`
// saying which.
std::optional<Run> run(const std::vector<std::string>& args, std::error_code& error,
                       bool& started) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Stays false until the spawn has succeeded, so a nullopt with it still false means no git ran
    // and a second try cannot repeat a commit or a push.
    started = false;
    auto process = detail::Process::spawn(argv, {});
    if (!process) {
        error = process.error();
        return std::nullopt;
    }
    Run r;
    // No time limit: a helper git started may still write after git ended,
    // and a fixture must see all of it.
    started = true;
    // The output is drained before the wait: a git that filled a pipe nobody reads would block on
    // its write and not exit.
    r.output = process->communicate({}, detail::until_end_of_file);
    const auto status = process->wait_exited();
    // Comes before the status check so that a failed wait passes through it too.
    process->reap();
    if (!status) {
        error = status.error();
        return std::nullopt;
    }
    r.status = *status;
    return r;
}

Run run_or_fail(const std::vector<std::string>& args, const std::string& what) {
    std::error_code ec;
    bool started = false;
    auto r = run(args, ec, started);
#ifdef _WIN32
    // Under Wine on a loaded machine, CreateProcessW now and then fails with
    // "Internal error" and starts nothing (the child is made suspended and is
    // ended before it runs when anything after CreateProcessW fails), so the
    // test's own git is asked again. Only a start that never ran is retried;
    // a git that ran and failed is the test's result.
    for (int attempt = 0; !r && !started && attempt < 3; ++attempt) {
        // At most three further tries, so up to 600 ms of sleep; a try that gets git started ends
        // the loop, even if waiting for it then fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r = run(args, ec, started);
    }
#endif
    if (!r) fail(what + ": " + ec.message());
    return std::move(*r);
}

}  // namespace

TempDir::TempDir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) fail("failed to find the temporary directory: " + ec.message());
    auto made = make_temp_dir(base, "kiv-test-");
    if (!made) fail("failed to create a temporary directory: " + made.error().message());
    path_ = std::move(*made);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    fs::remove_all(path_, ec);  // a failure to clean up is not the test's failure
}

std::string render_args(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) out += ", ";
        out += quote_text(args[i]);
    }
    return out + "]";
}

GitOutput git_output(const fs::path& dir, const std::vector<std::string>& args) {
    // "-C" has to stand before the subcommand. Git changes folder itself, so the test's own
    // current folder stays as it was, and relative paths in `args` count from `dir`.
    std::vector<std::string> full{"-C", path_text(dir)};
    full.insert(full.end(), args.begin(), args.end());
    Run r = run_or_fail(full, "git spawn failed");
    return GitOutput{r.status, std::move(r.output.out), std::move(r.output.err)};
}

void git_ok(const fs::path& dir, const std::vector<std::string>& args) {
    const GitOutput out = git_output(dir, args);
    if (out.status != 0)
        fail("git " + render_args(args) + " failed in " + quote_text(dir.string()) + ": " +
             lossy_utf8(out.err));
}

std::string git_stdout(const fs::path& dir, const std::vector<std::string>& args) {
    GitOutput out = git_output(dir, args);
    if (out.status != 0)
        fail("git " + render_args(args) + " failed in " + quote_text(dir.string()) + ": " +
             lossy_utf8(out.err));
    // Trimmed, so a printed "main\n" compares equal to "main"; where whitespace at the ends
    // matters, take git_output instead.
    return std::string(trim_unicode_whitespace(lossy_utf8(std::move(out.out))));
}

std::string current_branch(const fs::path& repo) {
    // symbolic-ref also answers on a branch without commits, as in seed_remote's clone of the
    // still empty remote. On a detached HEAD it exits non-zero, and the test fails.
    return git_stdout(repo, {"symbolic-ref", "--short", "HEAD"});
}

void init_bare_remote(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) fail("failed to create " + quote_text(path.string()) + ": " + ec.message());
    const std::string text = path_text(path);
    const Run first = run_or_fail({"init", "--bare", "--initial-branch=main", text},
                                  "git init --bare spawn failed");
    if (first.status == 0) return;
    // An older git does not know --initial-branch; its own default will do,
    // since callers read the branch name from a clone.
    const Run second = run_or_fail({"init", "--bare", text}, "git init --bare (no flag) spawn failed");
    if (second.status != 0) fail("git init --bare failed: " + lossy_utf8(second.output.err));
}

void clone_repo(const fs::path& source, const fs::path& destination) {
    const Run r = run_or_fail({"clone", path_text(source), path_text(destination)},
                              "git clone spawn failed");
    if (r.status != 0) fail("git clone failed: " + lossy_utf8(r.output.err));
    // Written to the clone's own config, so later commits there, kiv's included, need no identity
    // from the user's global config.
    git_ok(destination, {"config", "user.email", std::string(test_email)});
    git_ok(destination, {"config", "user.name", "kiv-test"});
}

// Returns the abbreviated hash. With nothing else staged, `content` must differ from the committed
// file, or git finds nothing to commit and the test fails.
std::string commit_file(const fs::path& repo, std::string_view file, std::string_view content,
                        std::string_view message) {
    const fs::path target = repo / file;
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) fail("failed to write " + quote_text(target.string()) + ": " + std::strerror(errno));
    }
    git_ok(repo, {"add", std::string(file)});
    // "-c" outranks the repository's config, so a user.name that a test set in the clone does not
    // apply to this commit.
    const GitOutput commit = git_output(
        repo, {"-c", "user.email=" + std::string(test_email), "-c", "user.name=kiv-test", "commit",
               "-m", std::string(message)});
    if (commit.status != 0)
        fail("git commit failed in " + quote_text(repo.string()) + ": " + lossy_utf8(commit.err));
    return git_stdout(repo, {"rev-parse", "--short", "HEAD"});
}

// A file that is missing or not valid UTF-8 reads as "", the same as an empty one.
std::string read_normalized(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !is_valid_utf8(text)) return {};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return just before a newline and keeps a lone one: "a\r\nb\rc" becomes
        // "a\nb\rc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool git_available() {
    // Spawned directly, since run_or_fail would fail the test where a missing git should give
    // false.
    auto process = detail::Process::spawn(
        {"git", "--version"},
        {.in = detail::Stdio::Inherit, .out = detail::Stdio::Null, .err = detail::Stdio::Null});
    if (!process) return false;
    const auto status = process->wait_exited();
    process->reap();
    return status && *status == 0;
}

HomeGuard::HomeGuard(const fs::path& dir)
    : previous_(get_env("KIV_HOME")), uncaught_(std::uncaught_exceptions()) {
    if (const std::error_code ec = set_env("KIV_HOME", dir.native()))
        fail("failed to set KIV_HOME to " + quote_text(dir.string()) + ": " + ec.message());
}

// Destructors are noexcept by default, so a throw from here would end the program without
// noexcept(false). The count of exceptions in flight is compared with the one taken at
// construction, not with zero, so a guard made during unwinding can still report.
HomeGuard::~HomeGuard() noexcept(false) {
    const std::error_code ec = previous_ ? set_env("KIV_HOME", *previous_) : unset_env("KIV_HOME");
    // Stop the test on a refused restore, unless it is already stopping.
    if (ec && std::uncaught_exceptions() == uncaught_)
        fail("failed to restore KIV_HOME: " + ec.message());
}

std::string seed_remote(const fs::path& remote, const fs::path& seeder, const fs::path& worktree) {
    init_bare_remote(remote);
    clone_repo(remote, seeder);
    std::string branch = current_branch(seeder);
    commit_file(seeder, "seed.txt", "seed\n", "seed commit");
    git_ok(seeder, {"push", "origin", branch});
    // Cloned after the push, so this clone starts with the seed commit checked out; the seeder was
    // cloned while the remote was empty.
    clone_repo(remote, worktree);
    return branch;
}

// Leaves other clones one commit behind. The push is a plain one, so the seeder must already hold
// the remote's tip or it is rejected.
void push_seed_change(const fs::path& seeder, const std::string& branch, std::string_view content,
                      std::string_view message) {
    commit_file(seeder, "seed.txt", content, message);
    git_ok(seeder, {"push", "origin", branch});
}

// Git runs pre-push after it has read the remote's refs and before it sends anything, so the push
// from `other` lands in between and the one from `machine` is refused. The flag file is made
// first, so this happens once and a later push goes through. The GIT_ variables that git sets for
// hooks are unset because they would override "-C". The paths stand in single quotes in the script
// and must not contain one.
void push_first_from(const fs::path& machine, const fs::path& other, const std::string& branch, const fs::path& flag) {
    const fs::path hook = machine / ".git" / "hooks" / "pre-push";
    std::ofstream(hook, std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\nif [ ! -e '" + flag.string() + "' ]; then : > '" + flag.string() +
               "'; unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX; git -C '" + other.string() +
               "' push -q origin " + branch + " >/dev/null 2>&1; fi\nexit 0\n";
    // Git skips a hook that is not executable.
    fs::permissions(hook, fs::perms::owner_all);
}

}  // namespace kiv::test}  // namespace kiv::test
