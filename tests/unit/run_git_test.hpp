// What the run_git tests of every platform share: the result type, an
// argument list for a git that ignores it, the expected failure values, and
// the check of the environment git gets, with each platform's own spellings.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_support.hpp"
#include <kiv/git/run_git.hpp>
#include "unit/printers.hpp"

namespace kiv::test {

using GitResult = std::expected<std::string, GitRunError>;

/// Arguments for the fake git, which does what its environment says instead.
inline const std::vector<std::string> no_args = {"status"};

inline std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

inline GitResult nonzero(std::string stderr_text, int exit_code, int signal = 0) {
    return std::unexpected(
        GitRunError{GitRunError::Nonzero{std::move(stderr_text), exit_code, signal}});
}

/// How a caller's environment is spelled on one platform.
struct CallerEnvironment {
    /// GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY,
    /// GIT_COMMON_DIR and GIT_NAMESPACE as the caller spells them.
    std::array<const char*, 6> repository_variables;
    /// The repository the caller's variables point at.
    const char* elsewhere;
    /// The value of a variable of the caller's that git gets unchanged.
    const char* kept;
    /// The spelling of KIV_TEST_EXTRA in the first of two extra variables.
    const char* first_extra;
    /// The value of the last of the two, which git gets.
    const char* last_extra;
};

/// git sees none of the caller's repository variables, GIT_TERMINAL_PROMPT=0,
/// the caller's other variables, and the call's extra variables, the last of
/// a name winning; the caller's own environment is left as it was. Runs the
/// fake git, which prints the variables that FAKE_GIT_PRINT_ENV names.
inline void expect_cleaned_environment_plus_callers_variables(const CallerEnvironment& caller) {
    using namespace std::chrono_literals;
    const FakeGitOnPath fake;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* name : caller.repository_variables)
        set.push_back(std::make_unique<ScopedEnv>(name, caller.elsewhere));
    set.push_back(std::make_unique<ScopedEnv>("GIT_TERMINAL_PROMPT", "1"));
    set.push_back(std::make_unique<ScopedEnv>("KIV_TEST_KEPT", caller.kept));
    set.push_back(std::make_unique<ScopedEnv>(
        "FAKE_GIT_PRINT_ENV",
        "GIT_DIR,GIT_WORK_TREE,GIT_INDEX_FILE,GIT_OBJECT_DIRECTORY,GIT_COMMON_DIR,GIT_NAMESPACE,"
        "GIT_TERMINAL_PROMPT,KIV_TEST_KEPT,KIV_TEST_EXTRA"));
    const GitEnvironment extra = {
        {"GIT_INDEX_FILE", "temporary-index"},
        {caller.first_extra, "first"},
        {"KIV_TEST_EXTRA", caller.last_extra},
    };
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s, extra),
              GitResult(std::string("GIT_DIR unset\n"
                                    "GIT_WORK_TREE unset\n"
                                    "GIT_INDEX_FILE=temporary-index\n"
                                    "GIT_OBJECT_DIRECTORY unset\n"
                                    "GIT_COMMON_DIR unset\n"
                                    "GIT_NAMESPACE unset\n"
                                    "GIT_TERMINAL_PROMPT=0\n"
                                    "KIV_TEST_KEPT=") +
                        caller.kept + "\nKIV_TEST_EXTRA=" + caller.last_extra));
    EXPECT_EQ(kiv::test::get_env("GIT_DIR"), kiv::test::native_text(caller.elsewhere));
    EXPECT_EQ(kiv::test::get_env("GIT_TERMINAL_PROMPT"), kiv::test::native_text("1"));
}

/// The variables git itself clears for a child that runs in another
/// repository (local_repo_env in git's environment.c), and GIT_NAMESPACE.
inline constexpr std::array<const char*, 16> repository_local_variables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
};

/// Each of those set in the caller's environment to `elsewhere` is unset for
/// the fake git; one that the call sets itself (its own index) still reaches it.
inline void expect_no_repository_local_variables(const char* elsewhere) {
    using namespace std::chrono_literals;
    const FakeGitOnPath fake;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    std::string names;
    std::string unset;
    for (const char* name : repository_local_variables) {
        set.push_back(std::make_unique<ScopedEnv>(name, elsewhere));
        names += std::string(names.empty() ? "" : ",") + name;
        unset += std::string(unset.empty() ? "" : "\n") + name + " unset";
    }
    set.push_back(std::make_unique<ScopedEnv>("FAKE_GIT_PRINT_ENV", names));
    EXPECT_EQ(run_git(no_args, std::nullopt, 10s), GitResult(unset));
    const GitEnvironment own_index = {{"GIT_INDEX_FILE", "kiv-index"}};
    const auto with_own = run_git(no_args, std::nullopt, 10s, own_index);
    ASSERT_TRUE(with_own.has_value());
    EXPECT_NE(with_own->find("GIT_INDEX_FILE=kiv-index"), std::string::npos);
    EXPECT_EQ(with_own->find("GIT_DIR="), std::string::npos);
}

}  // namespace kiv::test
