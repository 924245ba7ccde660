// Helpers for the unit tests and benchmarks, on every platform: scoped
// environment changes, a fake git first on PATH (KIV_FAKE_GIT names its
// binary), and running a helper program to completion. Everything lives in
// temporary directories; nothing touches the real home or settings. Not
// thread-safe: the environment is the process's.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/sync_fixtures.hpp"
#include "common/test_platform.hpp"
#include "git/process.hpp"

namespace kiv::test {

/// An environment value in the system's own text, set as it stands: on
/// Windows it may be UTF-16 that is not valid Unicode. Nothing removes the
/// variable.
struct NativeEnv {
    std::optional<kiv::test::NativeText> value;
};

/// Sets (or, with nullopt, removes) an environment variable for a scope.
class ScopedEnv {
public:
    /// UTF-8 text, in the native form (bytes as they are on POSIX).
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : ScopedEnv(std::move(name),
                    NativeEnv{value ? std::optional(kiv::test::native_text(*value)) : std::nullopt}) {}
    ScopedEnv(std::string name, const NativeEnv& value)
        : name_(std::move(name)), previous_(kiv::test::get_env(name_)) {
        apply(value.value);
    }
    ~ScopedEnv() { apply(previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<kiv::test::NativeText>& value) const {
        // A refused change shows as the wrong value in the test that made it.
        (void)(value ? kiv::test::set_env(name_, *value) : kiv::test::unset_env(name_));
    }

    std::string name_;
    std::optional<kiv::test::NativeText> previous_;
};

/// A directory holding only git (the fake), made the whole PATH for a scope.
/// Every run of the fake appends its arguments to log().
class FakeGitOnPath {
public:
    FakeGitOnPath()
        : path_("PATH", NativeEnv{dir_.path().native()}),
          log_("FAKE_GIT_LOG", NativeEnv{log().native()}) {
        kiv::test::place_as_git(KIV_FAKE_GIT, dir_.path());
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
    NoGitOnPath() : path_("PATH", NativeEnv{dir_.path().native()}) {}

private:
    kiv::test::TempDir dir_;
    ScopedEnv path_;
};

/// How a program ended and what it printed: git's, or any other's.
using ProgramResult = GitOutput;

/// Runs a program (argv[0] looked up on PATH or given as a path) to its end.
inline ProgramResult run_program(const std::vector<std::string>& argv) {
    auto p = kiv::detail::Process::spawn(argv, {});
    if (!p) return {};
    auto output = p->communicate({}, std::chrono::milliseconds(1000));
    const auto status = p->wait_exited();
    p->reap();
    return ProgramResult{status.value_or(-1), std::move(output.out), std::move(output.err)};
}

/// Waits until `done` is true, looking every 20 ms, for at most `limit`;
/// whether it came true.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/// How many times `part` stands in `text`, overlaps counted.
inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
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

}  // namespace kiv::test
