// The engine on Windows with the Windows fake git: a worktree path that is not
// valid UTF-16, and rebase recovery through a ".git" file written with
// backslashes or naming folders outside ASCII.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include <kiv/sync/sync.hpp>
#include "common/test_support.hpp"
#include "unit/printers.hpp"
#include "unit/home_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::SyncSettings;
using namespace kiv::test;

TEST_F(WithHome, WorktreePathThatIsNotValidUtf16ReachesGitWithReplacementCharacters) {
    const fs::path wt = tmp.path() / std::wstring(L"w\xD800t");
    std::error_code ec;
    fs::create_directories(wt / ".git", ec);
    if (ec) GTEST_SKIP() << "this file system cannot name a folder with an unpaired surrogate";
    const FakeGitOnPath fake;
    EXPECT_TRUE(kiv::pull_branch("main", wt));
    const std::string log = read_file(fake.log());
    EXPECT_EQ(log.substr(0, log.find('\n')),
              "-C\t" + tmp.path().string() + "\\w\xEF\xBF\xBDt\tstash\t--include-untracked");
}

struct GitFileCase {
    const char* name;
    std::string text;
};

// Each ".git" file names the linked git directory, where a rebase stopped.
void expect_recovery_through(const fs::path& wt, std::span<const GitFileCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeGitOnPath fake;
        write_file(wt / ".git", c.text);
        EXPECT_TRUE(kiv::linked_rebase_in_progress(wt));
        EXPECT_EQ(kiv::recover_interrupted_rebase(wt), true);
        EXPECT_EQ(read_file(fake.log()), "-C\t" + wt.string() + "\trebase\t--abort\n");
    }
    EXPECT_EQ(kiv::load_sync_settings().recovered_aborts, std::uint32_t(cases.size()));
}

TEST_F(WithHome, RebaseIsRecoveredThroughAGitFile) {
    const fs::path wt = tmp.path() / "wt";
    const fs::path linked = tmp.path() / "repo" / ".git" / "worktrees" / "wt";
    fs::create_directories(wt);
    fs::create_directories(linked / "rebase-merge");
    const GitFileCase cases[] = {
        {"absolute gitdir", "gitdir: " + linked.string() + "\n"},
        {"absolute gitdir with forward slashes", "gitdir: " + linked.generic_string() + "\r\n"},
        {"relative gitdir", "gitdir: ../repo/.git/worktrees/wt\n"},
        {"relative gitdir with backslashes", "gitdir: ..\\repo\\.git\\worktrees\\wt\n"},
    };
    expect_recovery_through(wt, cases);
}

TEST_F(WithHome, RebaseIsRecoveredThroughAGitFileOutsideAscii) {
    // git writes the ".git" file in UTF-8; the paths in it are wide on Windows.
    const fs::path wt = tmp.path() / u8"w\u00f6rktree \u65e5";
    const fs::path linked = tmp.path() / u8"r\u00e9po" / ".git" / "worktrees" / u8"w\u00f6";
    fs::create_directories(wt);
    fs::create_directories(linked / "rebase-apply");
    const GitFileCase cases[] = {
        {"absolute gitdir", "gitdir: " + linked.string() + "\n"},
        {"relative gitdir", "gitdir: ../r\xC3\xA9po/.git/worktrees/w\xC3\xB6\n"},
    };
    expect_recovery_through(wt, cases);
}

}  // namespace
