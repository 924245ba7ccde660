// Integration test: pull_branch brings a worktree whose branch has no upstream
// tracking up to date with its origin and records no failure. Everything it
// makes lives in a temporary directory, and KIV_HOME points there, so a user's
// real settings are never touched.
#include <cstdio>
#include <string>

#include "common/sync_fixtures.hpp"
#include "harness/harness.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/sync.hpp>

namespace {

namespace fs = std::filesystem;
using namespace kiv::test;

void scenario();

std::string render(const std::optional<std::string>& v) {
    return v ? "Some(" + kiv::quote_text(*v) + ")" : "None";
}

// Registered entry, under the serialisation lock (name at line 26, column 4).
void
   sync_works_without_upstream_tracking() {
    const auto lock = serial_lock("");
    if (!git_available()) {
        std::fputs("skip sync_works_without_upstream_tracking: git not on PATH\n", stderr);
        return;
    }
    scenario();
}

// Locals are released in reverse order, also when a step stops the test:
// KIV_HOME is restored before the temporary directory is removed.
void scenario() {
    const TempDir tmp;
    const HomeGuard home(tmp.path());

    const fs::path remote = tmp.path() / "fake-remote.git";
    init_bare_remote(remote);
    const fs::path seeder = tmp.path() / "seeder";
    clone_repo(remote, seeder);
    // The clone is still empty: this names the branch its first commit makes,
    // whatever git's default is.
    const std::string branch = current_branch(seeder);
    commit_file(seeder, "seed.txt", "seed\n", "seed commit");
    git_ok(seeder, {"push", "origin", branch});

    const fs::path worktree = tmp.path() / "worktree";
    clone_repo(remote, worktree);
    const GitOutput unset = git_output(worktree, {"branch", "--unset-upstream"});
    const GitOutput upstream = git_output(worktree, {"rev-parse", "--abbrev-ref", "@{upstream}"});
    if (upstream.status == 0)
        fail("precondition: worktree must have NO upstream tracking after --unset-upstream");

    commit_file(seeder, "seed.txt", "seed v2\n", "seed commit v2");
    git_ok(seeder, {"push", "origin", branch});

    if (const auto pulled = kiv::pull_branch(branch, worktree); !pulled)
        fail("pull_branch must succeed without upstream tracking (Pitfall 4): " +
             kiv::diagnostic(pulled.error()));

    assert_eq(read_normalized(worktree / "seed.txt"), std::string("seed v2\n"),
              "pull_branch must have fetched + rebased the remote's newer commit without "
              "upstream tracking (Pitfall 4)");

    const kiv::SyncSettings s = kiv::load_sync_settings();
    assert_eq(s.consecutive_failures, 0u,
              "no-upstream pull must succeed (no failure recorded); reason=" +
                  render(s.last_failure_reason));
    if (s.last_failure_reason) fail("assertion failed: s.last_failure_reason.is_none()");
}

constexpr TestCase tests[] = {{
    .name = "sync_works_without_upstream_tracking",
    .source = {"tests/sync_no_upstream.cpp", 26, 4, 40},
    .ignored = false,
    .ignore_message = {},
    .expected_failure = std::nullopt,
    .kind = TestKind::Integration,
    .function = sync_works_without_upstream_tracking,
}};

}  // namespace

int main(int argc, char** argv) { return kiv::test::test_main(argc, argv, tests); }
