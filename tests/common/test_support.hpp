// Helpers for the unit tests and benchmarks: scoped environment changes, a
// fake git first on PATH (KIV_FAKE_GIT names its binary), and running a helper
// program to completion. Everything lives in temporary directories; nothing
// touches the real home or settings.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync_fixtures.hpp"
#include "git/process.hpp"

namespace kiv::testing {

/// Sets (or, with nullopt, removes) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str())) previous_ = v;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

/// The real git's full path, looked up before any test changes PATH.
inline std::string real_git() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

/// A directory holding only "git" (the fake), made the whole PATH for a scope.
/// Every run of the fake appends its arguments to log().
class FakeGitOnPath {
public:
    FakeGitOnPath()
        : path_("PATH", dir_.path().string()), log_("FAKE_GIT_LOG", log().string()) {
        std::filesystem::create_symlink(KIV_FAKE_GIT, dir_.path() / "git");
    }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    /// One line per run, the arguments separated by tabs; absent until git runs.
    [[nodiscard]] std::filesystem::path log() const { return dir_.path() / "log"; }

private:
    kiv::test::TempDir dir_;
    ScopedEnv path_;
    ScopedEnv log_;
};

/// An empty directory made the whole PATH for a scope: no git to be found.
class NoGitOnPath {
public:
    NoGitOnPath() : path_("PATH", dir_.path().string()) {}

private:
    kiv::test::TempDir dir_;
    ScopedEnv path_;
};

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs a program (argv[0] looked up on PATH or given as a path) to its end.
inline ProgramResult run_program(const std::vector<std::string>& argv) {
    auto p = kiv::detail::Process::spawn(argv, {});
    if (!p) return {};
    auto output = p->communicate({}, std::chrono::milliseconds(1000));
    const auto status = p->wait_exited();
    p->reap();
    return ProgramResult{status.value_or(-1), std::move(output.out), std::move(output.err)};
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// The text of every stash entry of `repo`, its untracked files included.
inline std::string stash_text(const std::filesystem::path& repo) {
    const std::string list = kiv::test::git_stdout(repo, {"stash", "list", "--format=%H"});
    std::string text;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = std::min(list.find('\n', start), list.size());
        const std::string id = list.substr(start, end - start);
        start = end + 1;
        text += kiv::test::git_stdout(repo, {"stash", "show", "-p", "--include-untracked", id});
        text += '\n';
    }
    return text;
}

}  // namespace kiv::testing
