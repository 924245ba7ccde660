// Uses the installed headers under their kiv/ prefix and the static library.
#include <kiv/settings_store/settings_json.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/sync.hpp>
#include <kiv/sync/worktree.hpp>

#include <iostream>

// Exits 0 only when all four checks hold, so a build script can rely on the status. For example,
// 180 seconds must read "3 min", and "a..b" must be refused as a branch name.
int main() {
    using namespace std::chrono_literals;
    const bool ok = kiv::is_valid_branch_name("main") && !kiv::is_valid_branch_name("a..b") &&
                    kiv::span_text(180s) == "3 min" &&
                    kiv::sync_settings_to_json(kiv::SyncSettings{}).size() == 10 &&
                    kiv::to_text(kiv::PullStep::Fetch) == "fetch";
    std::cout << (ok ? "kiv consumer: ok" : "kiv consumer: unexpected results") << '\n';
    return ok ? 0 : 1;
}
