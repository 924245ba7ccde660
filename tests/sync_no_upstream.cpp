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

namespace registered {
// The harness reports the test where its name stands here.
constexpr SourceHere sync_works_without_upstream_tracking;
}  // namespace registered

// Registered entry, under the serialisation lock.
void sync_works_without_upstream_tracking() {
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
    const fs::path seeder = tmp.path() / "seeder";
    const fs::path worktree = tmp.path() / "worktree";
    const std::string branch = seed_remote(remote, seeder, worktree);
    const GitOutput unset = git_output(worktree, {"branch", "--unset-upstream"});
    const GitOutput upstream = git_output(worktree, {"rev-parse", "--abbrev-ref", "@{upstream}"});
    if (upstream.status == 0)
        fail("precondition: worktree must have NO upstream tracking after --unset-upstream");

    push_seed_change(seeder, branch, "seed v2\n", "seed commit v2");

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
    .source = registered::sync_works_without_upstream_tracking.of("sync_works_without_upstream_tracking"),
    .ignored = false,
    .ignore_message = {},
    .expected_failure = std::nullopt,
    .kind = TestKind::Integration,
    .function = sync_works_without_upstream_tracking,
}};

}  // namespace

int main(int argc, char** argv) { return kiv::test::test_main(argc, argv, tests); }
