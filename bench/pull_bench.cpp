// pull_branch on a worktree one commit behind, against the same stash, fetch
// and rebase commands spawned directly (posix_spawnp + waitpid). Before each
// timed call the worktree is put back one commit behind, untimed.
#include <cstdlib>

#include "common/sync_fixtures.hpp"
#include "side_by_side.hpp"
#include "spawn_and_wait.hpp"
#include <kiv/sync/sync.hpp>

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;
using kiv::bench::spawn_and_wait;

void BM_PullBranchVersusDirectCommands(benchmark::State& state) {
    const TempDir tmp;
    const HomeGuard home(tmp.path() / "home");
    const fs::path remote = tmp.path() / "remote.git";
    const fs::path seeder = tmp.path() / "seeder";
    const fs::path worktree = tmp.path() / "worktree";
    const std::string branch = seed_remote(remote, seeder, worktree);
    git_ok(worktree, {"branch", "--unset-upstream"});
    const std::string behind = git_stdout(worktree, {"rev-parse", "HEAD"});
    push_seed_change(seeder, branch, "seed v2\n", "seed commit v2");

    const std::string w = worktree.string();
    kiv::bench::side_by_side(
        state, [&] { git_ok(worktree, {"reset", "-q", "--hard", behind}); },
        [&] {
            if (!kiv::pull_branch(branch, worktree)) state.SkipWithError("pull_branch failed");
        },
        [&] {
            spawn_and_wait({"git", "-C", w, "stash", "--include-untracked"});
            spawn_and_wait({"git", "-C", w, "fetch", "origin", branch});
            if (spawn_and_wait({"git", "-C", w, "rebase", "-X", "theirs", "origin/" + branch}) != 0)
                state.SkipWithError("rebase failed");
        },
        1.10);
}
BENCHMARK(BM_PullBranchVersusDirectCommands)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
