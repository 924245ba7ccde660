// run_git against a bare posix_spawnp + waitpid of the same command; the
// overshoot past the limit when a helper holds the pipes; peak memory while
// capturing 256 MiB of output.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/test_support.hpp"
#include <kiv/git/run_git.hpp>
#include "side_by_side.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kiv::test::FakeGitOnPath;
using kiv::test::ScopedEnv;

const std::vector<std::string> version_args = {"--version"};

// The least a caller could do: spawn, read the output, wait.
void bare_spawn_version() {
    char git[] = "git";
    char version[] = "--version";
    char* argv[] = {git, version, nullptr};
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(out);
}

void BM_RunGitVersusBareSpawn(benchmark::State& state) {
    kiv::bench::side_by_side(
        state, [] {},
        [&] {
            auto r = kiv::run_git(version_args, std::nullopt, 30s);
            if (!r) state.SkipWithError("git --version failed");
        },
        bare_spawn_version, 1.10);
}
BENCHMARK(BM_RunGitVersusBareSpawn)->UseRealTime()->Iterations(500);

void BM_TimeoutOvershootWithHelperHoldingPipes(benchmark::State& state) {
    const FakeGitOnPath fake;
    const ScopedEnv helper("FAKE_GIT_GRANDCHILD_MS", "5000");
    const ScopedEnv sleep("FAKE_GIT_SLEEP_MS", "5000");
    constexpr auto limit = 100ms;
    double worst = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = kiv::run_git(version_args, std::nullopt, limit);
        const double over = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - start - limit).count();
        worst = std::max(worst, over);
        total += over;
        benchmark::DoNotOptimize(r);
    }
    state.counters["overshoot_ms_mean"] = total / static_cast<double>(state.iterations());
    state.counters["overshoot_ms_max"] = worst;
}
BENCHMARK(BM_TimeoutOvershootWithHelperHoldingPipes)->UseRealTime()->Iterations(20);

// Peak resident memory of a fresh child that captures 256 MiB, over 256 MiB.
void BM_Capture256MiBPeakMemory(benchmark::State& state) {
    const FakeGitOnPath fake;
    constexpr long size = 256L << 20;
    const ScopedEnv output("FAKE_GIT_STDOUT_BYTES", std::to_string(size));
    double ratio = 0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) state.SkipWithError("pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            auto r = kiv::run_git(version_args, std::nullopt, 120s);
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const long kib = r && static_cast<long>(r->size()) == size ? usage.ru_maxrss : -1;
            (void)!::write(fds[1], &kib, sizeof kib);
            ::_exit(0);
        }
        ::close(fds[1]);
        long kib = -1;
        (void)!::read(fds[0], &kib, sizeof kib);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        if (kib < 0) state.SkipWithError("capture failed");
        ratio = static_cast<double>(kib) * 1024.0 / static_cast<double>(size);
    }
    state.counters["peak_rss_over_output"] = ratio;
}
BENCHMARK(BM_Capture256MiBPeakMemory)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
