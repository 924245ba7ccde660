// The fixtures of the store and engine tests of every platform, with a sample
// record and a stand-in environment. KIV_HOME points into a fresh temporary
// folder, so no test reads or writes the real settings. One class per fixture
// for all the files that use it, as GoogleTest requires of a test suite.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/test_support.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "settings_store/store_internal.hpp"

namespace kiv::test {

/// A record after one failed pull: every member a save must keep is set.
inline SyncSettings failed_once() {
    SyncSettings s;
    s.consecutive_failures = 1;
    s.last_failure_ts = "2026-01-31T23:59:30Z";
    s.last_failure_reason = "nonzero: boom";
    s.next_retry_after_ts = "2026-02-01T00:00:30Z";
    return s;
}

using Env = std::map<std::string, std::string, std::less<>>;

/// Looks a name up in `env` as the store looks it up in the environment.
inline kiv::EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
}

/// KIV_HOME is the temporary folder itself; `file` is where the store keeps
/// the settings.
class SettingsStore : public ::testing::Test {
protected:
    kiv::test::TempDir tmp;
    ScopedEnv home{"KIV_HOME", tmp.path().string()};
    std::filesystem::path file = tmp.path() / "settings.json";
};

/// KIV_HOME is a folder "home" not made yet, in a temporary folder that also
/// holds the test's worktrees.
class WithHome : public ::testing::Test {
protected:
    kiv::test::TempDir tmp;
    ScopedEnv home{"KIV_HOME", (tmp.path() / "home").string()};
    std::filesystem::path settings = tmp.path() / "home" / "settings.json";
};

}  // namespace kiv::test
