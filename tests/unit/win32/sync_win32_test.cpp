// The engine on Windows with the Windows fake git: the fixed command lines,
// refusals before anything runs, and rebase recovery through a ".git" file,
// with wide paths and names outside ASCII.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "sync/sync.hpp"
#include "common/test_support_win32.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::SyncSettings;
using kiv::testing::FakeGitOnPath;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using kiv::testing::read_file;
using kiv::testing::write_file;

class WithHome : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv home{"KIV_HOME", (tmp.path() / "home").string()};
    fs::path settings = tmp.path() / "home" / "settings.json";
};

TEST_F(WithHome, PullBranchIssuesTheFixedCommandLines) {
    const fs::path names[] = {u8"my worktree", u8"d\u00e9j\u00e0 vu \u65e5\u672c \U0001F600",
                              u8"semi;colon & caret^ (x)"};
    for (const fs::path& name : names) {
        SCOPED_TRACE(name.string());
        const FakeGitOnPath fake;
        const fs::path worktree = tmp.path() / name;
        fs::create_directories(worktree / ".git");
        EXPECT_TRUE(kiv::pull_branch("main", worktree));
        const std::string w = worktree.string();
        EXPECT_EQ(read_file(fake.log()), "-C\t" + w + "\tstash\t--include-untracked\n" +
                                             "-C\t" + w + "\tfetch\torigin\tmain\n" +
                                             "-C\t" + w + "\trebase\t-X\ttheirs\torigin/main\n");
    }
}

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

TEST_F(WithHome, InvalidBranchNameRunsNothingAndTouchesNothing) {
    const FakeGitOnPath fake;
    fs::create_directories(tmp.path() / "wt" / ".git" / "rebase-merge");
    for (const char* branch : {"--upload-pack=calc.exe", "+main:work", "", "a..b", "a\\b", "a b"}) {
        SCOPED_TRACE(branch);
        const auto r = kiv::pull_branch(branch, tmp.path() / "wt");
        EXPECT_EQ(r, std::unexpected(GitRunError{GitRunError::Nonzero{
                         "fatal: '" + std::string(branch) + "' is not a valid branch name\n", 128, 0}}));
    }
    EXPECT_FALSE(fs::exists(fake.log()));
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(WithHome, FolderInsideAWorktreeIsRefusedBeforeAnythingRuns) {
    const FakeGitOnPath fake;
    fs::create_directories(tmp.path() / "wt" / ".git");
    fs::create_directories(tmp.path() / "wt" / "sub");
    EXPECT_FALSE(kiv::pull_branch("main", tmp.path() / "wt" / "sub"));
    EXPECT_FALSE(fs::exists(fake.log()));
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

TEST_F(WithHome, RecoveryWithNothingToRecoverRunsNothing) {
    const FakeGitOnPath fake;
    fs::create_directories(tmp.path() / "wt" / ".git");
    EXPECT_EQ(kiv::recover_interrupted_rebase(tmp.path() / "wt"), false);
    EXPECT_EQ(kiv::recover_interrupted_rebase(tmp.path() / "not-a-repo"), false);
    EXPECT_FALSE(fs::exists(fake.log()));
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(WithHome, FailedCommandIsRecordedWithGitsStderr) {
    const FakeGitOnPath fake;
    const ScopedEnv reject("FAKE_GIT_REJECT", "fetch");
    fs::create_directories(tmp.path() / "wt" / ".git");
    const auto r = kiv::pull_branch("main", tmp.path() / "wt");
    ASSERT_FALSE(r);
    const SyncSettings s = kiv::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.last_failure_reason, "nonzero: error: unknown option `fetch'");
}

}  // namespace
