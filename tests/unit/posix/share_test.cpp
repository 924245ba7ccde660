// Sharing a branch, with real git: the switch in the repository's config,
// what stands in the way, and what a commit of kiv's would take, file by
// file.
#include <gtest/gtest.h>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/sync/worktree_key.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "common/test_support.hpp"
#include "file_lock/file_lock.hpp"
#include "unit/posix/http_server.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::HoldBack;
using kiv::ShareCandidate;
using namespace kiv::test;

class Share : public RealGit {
protected:
    kiv::ShareLook look(std::uint64_t size_limit = kiv::large_file_limit) {
        auto found = kiv::look_at_share(worktree, 30s, size_limit, nullptr, nullptr, true);
        EXPECT_TRUE(found) << (found ? "" : found.error().message);
        return found ? std::move(*found) : kiv::ShareLook{};
    }
};

TEST_F(Share, TheSwitchLivesInTheRepositorysConfig) {
    EXPECT_EQ(look().setting, (kiv::ShareSetting{false, false}));
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, true}, 30s));
    EXPECT_EQ(git_stdout(worktree, {"config", "--local", "--get", "branch." + branch + ".kivPush"}), "true");
    EXPECT_EQ(look().setting, (kiv::ShareSetting{true, true}));
    EXPECT_TRUE(look().facts.opted_in);

    // As git reads a boolean; anything else is off, the safe side.
    for (const auto& [written, on] : {std::pair{"yes", true}, {"1", true}, {"false", false}, {"maybe", false}}) {
        SCOPED_TRACE(written);
        git_ok(worktree, {"config", "branch." + branch + ".kivpush", written});
        EXPECT_EQ(look().setting.on, on);
    }
    // Another branch's switch is not this one's.
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {false, false}, 30s));
    ASSERT_TRUE(kiv::write_share_setting(worktree, "other", {true, false}, 30s));
    EXPECT_EQ(look().setting, (kiv::ShareSetting{false, false}));
    EXPECT_EQ(git_output(worktree, {"config", "--local", "--get", "branch." + branch + ".kivPush"}).status, 1);
    // Off twice is off.
    EXPECT_TRUE(kiv::write_share_setting(worktree, branch, {false, false}, 30s));
    EXPECT_FALSE(kiv::write_share_setting(worktree, "--bad", {true, false}, 30s));
}

TEST_F(Share, EachChangedFileHasItsVerdict) {
    commit_file(worktree, "notes.md", "notes\n", "notes");
    commit_file(worktree, "gone.md", "gone\n", "gone");
    commit_file(worktree, "server.md", "how to log in\n", "server");
    write_file(worktree / ".gitattributes", "*.bin filter=lfs\n");
    write_file(worktree / ".gitignore", "*.log\n");
    git_ok(worktree, {"add", ".gitattributes", ".gitignore"});
    git_ok(worktree, {"commit", "-q", "-m", "attributes"});

    write_file(worktree / "seed.txt", "an edit\n");
    write_file(worktree / "server.md",
               "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
               "-----END RSA PRIVATE KEY-----\n");
    write_file(worktree / "notes.md", "<<<<<<< mine\na\n=======\nb\n>>>>>>> theirs\n");
    fs::remove(worktree / "gone.md");
    write_file(worktree / "new.md", "a new note\n");
    write_file(worktree / ".env", "TOKEN=x\n");
    write_file(worktree / "big.dat", std::string(2000, 'x'));
    write_file(worktree / "big.bin", std::string(2000, 'x'));
    write_file(worktree / "draft.md", "half saved\n");
    write_file(worktree / ".draft.md.swp", "vim\n");
    write_file(worktree / "debug.log", "ignored\n");

    const auto found = look(1000);
    const std::vector<ShareCandidate> expected{
        {"notes.md", true, false, HoldBack::ConflictMarkers, false},
        {"server.md", true, false, HoldBack::SecretContent, false},
        {"gone.md", true, true, std::nullopt, false},
        {"seed.txt", true, false, std::nullopt, false},
        {".env", false, false, HoldBack::SecretName, false},
        {"big.bin", false, false, HoldBack::TooLarge, false},
        {"big.dat", false, false, HoldBack::TooLarge, false},
        {"draft.md", false, false, std::nullopt, true},
        {"new.md", false, false, std::nullopt, false},
    };
    auto sorted = [](std::vector<ShareCandidate> files) {
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return files;
    };
    EXPECT_EQ(sorted(found.files), sorted(expected));

    kiv::ShareLook on = found;
    on.setting = {true, false};
    EXPECT_EQ(kiv::files_to_commit(on), (std::vector<std::string>{"gone.md", "seed.txt"}));
    on.setting.new_files = true;
    auto with_new = kiv::files_to_commit(on);
    std::sort(with_new.begin(), with_new.end());
    EXPECT_EQ(with_new, (std::vector<std::string>{"gone.md", "new.md", "seed.txt"}));
}

TEST_F(Share, KivsOwnFilesInTheWorktreeAreNoCandidates) {
    const ScopedEnv inside("KIV_HOME", (worktree / "kiv-home").string());
    write_file(worktree / "kiv-home" / "settings.json", "{}\n");
    write_file(worktree / "seed.txt", "an edit\n");
    const auto found = look();
    ASSERT_EQ(found.files.size(), 1u);
    EXPECT_EQ(found.files[0].path, "seed.txt");
}

TEST_F(Share, TheFactsAreReadFromTheRepository) {
    auto facts = look().facts;
    EXPECT_EQ(facts.branch, branch);
    EXPECT_TRUE(facts.on_origin);
    EXPECT_EQ(facts.upstream_remote, "origin");
    EXPECT_EQ(facts.upstream_merge, "refs/heads/" + branch);
    EXPECT_FALSE(facts.operation);
    EXPECT_FALSE(facts.unmerged);

    git_ok(worktree, {"config", "remote.pushDefault", "fork"});
    git_ok(worktree, {"config", "branch." + branch + ".pushRemote", "mirror"});
    facts = look().facts;
    EXPECT_EQ(facts.push_default, "fork");
    EXPECT_EQ(facts.push_remote, "mirror");

    // A merge that stopped on a conflict: under way, and unmerged.
    commit_file(worktree, "seed.txt", "mine\n", "mine");
    git_ok(worktree, {"checkout", "-q", "-b", "side", "HEAD~1"});
    commit_file(worktree, "seed.txt", "theirs\n", "theirs");
    git_ok(worktree, {"checkout", "-q", branch});
    EXPECT_NE(git_output(worktree, {"merge", "-q", "side"}).status, 0);
    facts = look().facts;
    EXPECT_EQ(facts.operation, "merge");
    EXPECT_TRUE(facts.unmerged);
    git_ok(worktree, {"merge", "--abort"});

    // A branch origin has never seen, and a detached HEAD.
    EXPECT_FALSE(look().facts.unmerged);
    EXPECT_FALSE([&] {
        git_ok(worktree, {"checkout", "-q", "side"});
        return look().facts.on_origin;
    }());
    git_ok(worktree, {"checkout", "-q", "--detach"});
    EXPECT_EQ(look().facts.branch, "");
}

// A commit of kiv's on a branch the person shares: what it takes, and each
// state in which it takes nothing.
class ShareCommit : public Share {
protected:
    void SetUp() override {
        Share::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
    }

    kiv::CommitRequest request() {
        kiv::CommitRequest r{worktree, "laptop"};
        r.settle = 0s;
        return r;
    }
    std::string head() { return git_stdout(worktree, {"rev-parse", "HEAD"}); }

    // The person's pre-commit hook: the shell lines `body`.
    void pre_commit_hook(const std::string& body) {
        const fs::path hook = worktree / ".git" / "hooks" / "pre-commit";
        write_file(hook, "#!/bin/sh\n" + body + "\n");
        fs::permissions(hook, fs::perms::owner_all);
    }

    // A table's row gets an origin and clones of its own, in `dir`, the
    // branch shared.
    void fresh_repositories(const TempDir& dir) {
        remote = dir.path() / "remote.git";
        seeder = dir.path() / "seeder";
        worktree = dir.path() / "worktree";
        branch = seed_remote(remote, seeder, worktree);
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, false}, 30s));
    }
};

TEST_F(ShareCommit, TakesTheSettledTrackedChangesAndTouchesNothingElse) {
    commit_file(worktree, "notes.md", "notes\n", "notes");
    commit_file(worktree, "gone.md", "gone\n", "gone");
    const std::string before = head();
    write_file(worktree / "seed.txt", "an edit\n");
    fs::remove(worktree / "gone.md");
    write_file(worktree / "notes.md", "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
    write_file(worktree / "new.md", "not opted in\n");
    struct stat was {};
    ASSERT_EQ(::stat((worktree / "seed.txt").c_str(), &was), 0);

    const auto done = kiv::commit_settled(request());
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(done->commit);
    EXPECT_EQ(done->parent, before);
    EXPECT_EQ(head(), *done->commit);
    EXPECT_EQ(done->files, (std::vector<std::string>{"gone.md", "seed.txt"}));
    EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%B"}),
              "kiv: 2 files from laptop\n\ngone.md\nseed.txt\n\nSynced-by: kiv on laptop");
    EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%an <%ae>"}),
              git_stdout(worktree, {"config", "user.name"}) + " <" + git_stdout(worktree, {"config", "user.email"}) + ">");
    EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:seed.txt"}), "an edit");
    // The index took the committed files, and only those; what was held
    // back or not opted in is where it was.
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M notes.md\n?? new.md");
    EXPECT_FALSE(done->index_behind);
    struct stat now {};
    ASSERT_EQ(::stat((worktree / "seed.txt").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);

    // Nothing left to take: no second commit.
    const auto again = kiv::commit_settled(request());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->commit);
    EXPECT_EQ(head(), *done->commit);
}

// One file stamped an hour ahead of the clock holds back no commit for
// the hour: it settles once it stayed as it is for the quiet period, and
// the file saved normally beside it goes in the same commit.
TEST_F(ShareCommit, AFileStampedAheadOfTheClockSettlesAfterTheQuietPeriod) {
    commit_file(worktree, "copied.md", "copied\n", "copied");
    write_file(worktree / "copied.md", "copied off a fast machine\n");
    fs::last_write_time(worktree / "copied.md", fs::file_time_type::clock::now() + 1h);
    write_file(worktree / "seed.txt", "an edit\n");
    fs::last_write_time(worktree / "seed.txt", fs::file_time_type::clock::now() - 1h);
    kiv::SettleMemory memory;
    kiv::CommitRequest r = request();
    r.settle = 1s;
    r.settle_memory = &memory;

    const auto first = kiv::commit_settled(r);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->commit);
    ASSERT_TRUE(first->settle_until);
    ASSERT_LE(*first->settle_until, std::chrono::system_clock::now() + 1s);

    std::this_thread::sleep_until(*first->settle_until + 50ms);
    const auto second = kiv::commit_settled(r);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(second->commit);
    EXPECT_EQ(second->files, (std::vector<std::string>{"copied.md", "seed.txt"}));
}

// kiv's own index for the commit is made anew under its name: a link or a
// FIFO planted there is neither written through nor waited on.
TEST_F(ShareCommit, ALinkOrFifoUnderItsIndexsNameIsReplacedNotFollowed) {
    const fs::path outside = tmp.path() / "outside.bin";
    const fs::path at = worktree / ".git" / "kiv-share-index";
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to a file outside");
        write_file(outside, "outside\n");
        std::error_code ec;
        fs::remove(at, ec);
        if (fifo) ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else fs::create_symlink(outside, at);
        write_file(worktree / "seed.txt", fifo ? "a second edit\n" : "an edit\n");
        fs::last_write_time(worktree / "seed.txt", fs::file_time_type::clock::now() - 1h);

        const auto done = kiv::commit_settled(request());

        ASSERT_TRUE(done) << done.error().message;
        EXPECT_TRUE(done->commit);
        EXPECT_EQ(read_file(outside), "outside\n");
    }
}

// Whatever the system calls the machine, it cannot add a line (a trailer
// of its own, say) to kiv's commit message.
TEST(ShareMessage, TheMachinesNameStaysOnItsLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"laptop", "laptop"},
        {"lap\ntop\r", "laptop"},
        {"desk\n\nSigned-off-by: someone", "deskSigned-off-by: someone"},
        {"", "this machine"},
        {"\x7f\t", "this machine"},
    };
    for (const auto& [given, name] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(kiv::commit_message({"a.md"}, given),
                  "kiv: 1 file from " + std::string(name) + "\n\na.md\n\nSynced-by: kiv on " + name + "\n");
    }
}

// Whatever a file is called, it stays one line of the body: it cannot end
// the list, start a paragraph or pass for a trailer.
TEST(ShareMessage, AFileNameCannotAddLinesOrTrailers) {
    const std::pair<const char*, const char*> cases[] = {
        {"notes.md", "notes.md"},
        {"caf\xc3\xa9 notes.md", "caf\xc3\xa9 notes.md"},
        {"a\nb", "\"a\\nb\""},
        {"a\n\nSigned-off-by: Mallory <m@example.org>", "\"a\\n\\nSigned-off-by: Mallory <m@example.org>\""},
        {"tab\there\r", "\"tab\\there\\015\""},
        {"next\xc2\x85line", "\"next\\302\\205line\""},
        {"line\xe2\x80\xa8sep", "\"line\\342\\200\\250sep\""},
        {"evil\xe2\x80\xae" "dm.exe", "\"evil\\342\\200\\256dm.exe\""},
        {"\"quoted\".md", "\"\\\"quoted\\\".md\""},
        {"back\\slash.md", "back\\slash.md"},
    };
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kiv::commit_message({name}, "laptop"),
                  "kiv: 1 file from laptop\n\n" + std::string(shown) + "\n\nSynced-by: kiv on laptop\n");
    }
}

TEST_F(ShareCommit, AFileNameWithANewlineAddsNoTrailerToTheCommit) {
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, true}, 30s));
    write_file(worktree / "a\n\nSigned-off-by: Mallory <m@example.org>", "x\n");
    const auto done = kiv::commit_settled(request());
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(done->commit);
    EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%(trailers:only)"}), "Synced-by: kiv on laptop");
    EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%b"}),
              "\"a\\n\\nSigned-off-by: Mallory <m@example.org>\"\n\nSynced-by: kiv on laptop");
}

TEST_F(ShareCommit, AHookThatWritesTheSameBytesAgainDoesNotHoldTheCommitBack) {
    write_file(worktree / "seed.txt", "AN EDIT\n");
    pre_commit_hook("cat seed.txt > seed.new && mv seed.new seed.txt");
    const auto done = kiv::commit_settled(request());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->commit);
    EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:seed.txt"}), "AN EDIT");
}

TEST_F(ShareCommit, EachStateThatStopsACommitCommitsNothing) {
    using Kind = kiv::ShareError::Kind;
    const fs::path isolated = tmp.path() / "no-identity.gitconfig";
    write_file(isolated, "[user]\n\tuseConfigOnly = true\n");
    struct Case {
        const char* name;
        std::function<void(kiv::CommitRequest&)> arrange;
        std::optional<Kind> error;  // nothing: no error, and no commit
        const char* words;
        /// What the file holds afterwards: the person's edit, but for a
        /// hook of theirs that rewrote it.
        const char* file_after = "an edit\n";
    };
    const Case cases[] = {
        {"not opted in", [&](auto&) { ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {}, 30s)); },
         Kind::Refused, "sharing is off for"},
        {"a detached HEAD", [&](auto&) { git_ok(worktree, {"checkout", "-q", "--detach"}); }, Kind::Refused,
         "no branch is checked out"},
        {"a change the person staged", [&](auto&) { git_ok(worktree, {"add", "seed.txt"}); }, Kind::Staged,
         "you have staged changes"},
        {"saved within the quiet period", [&](kiv::CommitRequest& r) { r.settle = 1h; }, std::nullopt, ""},
        {"a pre-commit hook that says no",
         [&](auto&) { pre_commit_hook("echo 'lint: line 3 is too long' >&2\nexit 1"); }, Kind::HookRefused,
         "lint: line 3 is too long"},
        {"a pre-commit hook that formats the file",
         [&](auto&) { pre_commit_hook("tr a-z A-Z < seed.txt > seed.new && mv seed.new seed.txt"); }, std::nullopt,
         "", "AN EDIT\n"},
        {"no identity",
         [&](auto&) {
             git_ok(worktree, {"config", "--unset", "user.name"});
             git_ok(worktree, {"config", "--unset", "user.email"});
         },
         Kind::NoIdentity, "git does not know who you are"},
        {"a signing program that fails",
         [&](auto&) {
             git_ok(worktree, {"config", "commit.gpgSign", "true"});
             git_ok(worktree, {"config", "gpg.program", "false"});
         },
         Kind::SigningFailed, "signing kiv's commit failed"},
        {"the person commits as kiv moves the branch",
         [&](kiv::CommitRequest& r) {
             r.runner = [this](std::span<const std::string> args, auto input, auto limit, const auto& env) {
                 if (std::find(args.begin(), args.end(), "update-ref") != args.end()) {
                     git_ok(worktree, {"add", "seed.txt"});
                     git_ok(worktree, {"commit", "-q", "-m", "mine"});
                 }
                 return kiv::run_git_output(args, input, limit, env);
             };
         },
         Kind::BranchMoved, "the branch moved"},
        {"git runs out of time while kiv asks whether its last commit has gone",
         [&](kiv::CommitRequest& r) {
             commit_file(worktree, "mine.md", "mine\n", "mine");
             r.runner = [](std::span<const std::string> args, auto input, auto limit, const auto& env)
                 -> std::expected<kiv::GitOutput, kiv::GitRunError> {
                 if (std::find(args.begin(), args.end(), "log") != args.end())
                     return std::unexpected(kiv::GitRunError{kiv::GitRunError::Timeout{}});
                 return kiv::run_git_output(args, input, limit, env);
             };
         },
         Kind::GitFailed, "git could not tell whether kiv's last commit has gone to origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh_tmp;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh_tmp));
        write_file(worktree / "seed.txt", "an edit\n");
        const ScopedEnv no_guess("GIT_CONFIG_GLOBAL", isolated.string());
        kiv::CommitRequest r = request();
        c.arrange(r);
        const std::string before = head();
        const auto done = kiv::commit_settled(r);
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, *c.error);
            EXPECT_NE(done.error().message.find(c.words), std::string::npos) << done.error().message;
            // The person's own commit, where they made one, stands.
            const std::string stands = *c.error == Kind::BranchMoved
                                           ? git_stdout(worktree, {"log", "-1", "--format=%s"})
                                           : head();
            EXPECT_EQ(stands, *c.error == Kind::BranchMoved ? "mine" : before);
        } else {
            ASSERT_TRUE(done) << done.error().message;
            EXPECT_FALSE(done->commit);
            EXPECT_TRUE(done->settle_until);
            EXPECT_EQ(head(), before);
        }
        EXPECT_EQ(read_normalized(worktree / "seed.txt"), c.file_after);
        EXPECT_FALSE(fs::exists(worktree / ".git" / "kiv-share-index"));
    }
}

// The person undoes their last commit, keeping its changes staged, just as
// kiv looks: the index is as it was, HEAD is not, and what they staged is
// theirs, not a commit of kiv's.
TEST_F(ShareCommit, ACommitUndoneAsKivLooksStaysStagedAndUncommitted) {
    commit_file(worktree, "mine.md", "mine\n", "mine");
    write_file(worktree / "seed.txt", "an edit\n");
    const std::string undone_to = git_stdout(worktree, {"rev-parse", "HEAD~1"});
    kiv::CommitRequest r = request();
    bool undone = false;
    r.runner = [&](std::span<const std::string> args, auto input, auto limit, const auto& env) {
        auto out = kiv::run_git_output(args, input, limit, env);
        if (!undone && std::find(args.begin(), args.end(), "status") != args.end()) {
            undone = true;
            git_ok(worktree, {"reset", "-q", "--soft", "HEAD~1"});
        }
        return out;
    };
    const auto done = kiv::commit_settled(r);
    ASSERT_TRUE(undone);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, kiv::ShareError::Kind::BranchMoved);
    EXPECT_EQ(head(), undone_to);
    EXPECT_EQ(git_stdout(worktree, {"diff", "--cached", "--name-only"}), "mine.md");
}

// A kiv pull run from a shell, caught between updating the files that
// arrived and moving the branch: what it brought looks staged against the
// old HEAD, and is no change of the person's. The watch's commit waits for
// the pull's lock and looks again, and nothing is said to be staged.
TEST_F(ShareCommit, APullOfKivsCaughtHalfWayIsNoStagedChange) {
    commit_file(seeder, "arrived.md", "from the desk\n", "desk");
    git_ok(seeder, {"push", "-q", "origin", branch});
    git_ok(worktree, {"fetch", "-q", "origin", branch});
    const std::string old_tip = head();
    const std::string new_tip = git_stdout(worktree, {"rev-parse", "origin/" + branch});
    std::atomic<bool> half_way = false, looked = false;
    std::thread pull([&] {
        auto pulling = kiv::FileLock::acquire(worktree / ".git" / "kiv-pull.flock", 0ms);
        EXPECT_TRUE(pulling);
        git_ok(worktree, {"read-tree", "-m", "-u", old_tip, new_tip});
        half_way = true;
        EXPECT_TRUE(eventually([&] { return looked.load(); }, 30s));
        git_ok(worktree, {"update-ref", "refs/heads/" + branch, new_tip, old_tip});
    });
    while (!half_way) std::this_thread::sleep_for(1ms);
    kiv::CommitRequest r = request();
    r.lock_wait = 30s;
    r.runner = [&](std::span<const std::string> args, auto input, auto limit, const auto& env) {
        auto out = kiv::run_git_output(args, input, limit, env);
        if (std::find(args.begin(), args.end(), "status") != args.end()) looked = true;
        return out;
    };
    const auto done = kiv::commit_settled(r);
    pull.join();
    if (!done) {
        EXPECT_NE(done.error().kind, kiv::ShareError::Kind::Staged) << done.error().message;
    } else {
        EXPECT_FALSE(done->commit);
    }
    EXPECT_EQ(head(), new_tip);
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "");
}

TEST_F(ShareCommit, EachPushOutcomeIsToldAndNothingIsEverForced) {
    using Kind = kiv::ShareError::Kind;
    const HttpServer asks("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    const auto origin_moves = [&] { push_change("from the desk\n"); };
    struct Case {
        const char* name;
        std::function<void(kiv::PushRequest&)> arrange;
        std::optional<Kind> error;  // nothing: pushed, or nothing to push
        const char* words;
        bool commits = true;  // a commit of the person's waits to go
    };
    const Case cases[] = {
        {"accepted, the person's own commit too", [](auto&) {}, std::nullopt, ""},
        {"nothing to push", [](auto&) {}, std::nullopt, "", false},
        {"not level with origin as fetched",
         [&](auto&) {
             origin_moves();
             git_ok(worktree, {"fetch", "-q", "origin"});
         },
         Kind::NotLevel, "holds commits this branch lacks"},
        {"origin moved since the last fetch", [&](auto&) { origin_moves(); }, Kind::NotFastForward,
         "kiv pulls first"},
        {"declined by origin's hook",
         [&](auto&) {
             write_file(remote / "hooks" / "pre-receive",
                        "#!/bin/sh\necho 'push protection: a secret in notes.md' >&2\nexit 1\n");
             fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
         },
         Kind::Declined, "push protection: a secret in notes.md"},
        {"credentials wanted", [&](auto&) { git_ok(worktree, {"config", "remote.origin.pushurl", asks.url()}); },
         Kind::Credentials, "kiv starts no prompt"},
        {"out of time",
         [&](kiv::PushRequest& r) {
             git_ok(worktree, {"config", "remote.origin.receivepack", "sleep 30; git-receive-pack"});
             r.limit = 1s;
         },
         Kind::Timeout, "did not finish within"},
        {"not opted in", [&](auto&) { ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {}, 30s)); },
         Kind::Refused, "sharing is off"},
        {"conflicts left in the index",
         [&](auto&) {
             write_file(worktree / "seed.txt", "stashed\n");
             git_ok(worktree, {"stash", "-q"});
             commit_file(worktree, "seed.txt", "committed\n", "clash");
             EXPECT_NE(git_output(worktree, {"stash", "pop", "-q"}).status, 0);
         },
         Kind::Refused, "conflicts stand in the index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh_tmp;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh_tmp));
        if (c.commits) commit_file(worktree, "mine.md", "mine\n", "mine");
        std::vector<std::string> asked;
        kiv::PushRequest r{worktree, 30s, [&](std::span<const std::string> args, auto input, auto limit,
                                             const kiv::GitEnvironment& env) {
                               asked.insert(asked.end(), args.begin(), args.end());
                               return kiv::run_git_output(args, input, limit, env);
                           }};
        c.arrange(r);
        const std::string origin_before = git_stdout(remote, {"rev-parse", "refs/heads/" + branch});
        const auto done = kiv::push_shared(r);
        const std::string origin_after = git_stdout(remote, {"rev-parse", "refs/heads/" + branch});
        for (const auto& arg : asked) {
            EXPECT_FALSE(arg.starts_with("+")) << arg;
            EXPECT_EQ(arg.find("force"), std::string::npos) << arg;
        }
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, *c.error);
            EXPECT_NE(done.error().message.find(c.words), std::string::npos) << done.error().message;
            EXPECT_EQ(origin_after, origin_before);
        } else if (c.commits) {
            ASSERT_TRUE(done) << done.error().message;
            EXPECT_EQ(done->before, origin_before);
            EXPECT_EQ(done->pushed, head());
            EXPECT_EQ(origin_after, head());
        } else {
            ASSERT_TRUE(done) << done.error().message;
            EXPECT_FALSE(done->pushed);
        }
    }
}

// What the person committed passes the scan kiv's own commits pass: a
// commit that adds a held-back kind of file stops the push, named with its
// file, and nothing of it reaches origin or the other machine.
TEST_F(ShareCommit, ACommitOfThePersonsThatAddsAHeldBackFileStopsThePush) {
    using Kind = kiv::ShareError::Kind;
    const std::string token = "ghp_R7f2Kq9xLm3Vb8Nc1Zt6Yw4Hs0Dj5Pg2Ea9U";
    struct Case {
        const char* name;
        std::function<void()> commit;
        const char* file;  // nullptr: the push goes
        std::optional<HoldBack> why = std::nullopt;
    };
    const Case cases[] = {
        {"a token in a note", [&] { commit_file(worktree, "ci-notes.md", "token " + token + "\n", "ci"); },
         "ci-notes.md", HoldBack::SecretContent},
        {"a token added, then taken out again",
         [&] {
             commit_file(worktree, "ci.md", "token " + token + "\n", "ci");
             commit_file(worktree, "ci.md", "in the vault now\n", "no token");
         },
         "ci.md", HoldBack::SecretContent},
        {"a file of a name secrets go by", [&] { commit_file(worktree, ".env", "A=1\n", "env"); }, ".env",
         HoldBack::SecretName},
        {"a large file", [&] { commit_file(worktree, "video.dat", std::string(3000, 'v'), "video"); }, "video.dat",
         HoldBack::TooLarge},
        {"a large file under an LFS attribute with no LFS filter",
         [&] {
             write_file(worktree / ".gitattributes", "*.bin filter=lfs\n");
             write_file(worktree / "video.bin", std::string(3000, 'v'));
             git_ok(worktree, {"add", ".gitattributes", "video.bin"});
             git_ok(worktree, {"commit", "-q", "-m", "video"});
         },
         "video.bin", HoldBack::TooLarge},
        {"conflict markers left in by a rebase finished by hand",
         [&] {
             commit_file(worktree, "seed.txt", "mine\n", "mine");
             push_change("theirs\n");
             git_ok(worktree, {"fetch", "-q", "origin"});
             EXPECT_NE(git_output(worktree, {"rebase", "-q", "origin/" + branch}).status, 0);
             git_ok(worktree, {"add", "seed.txt"});
             git_ok(worktree, {"-c", "core.editor=true", "rebase", "--continue"});
         },
         "seed.txt", HoldBack::ConflictMarkers},
        {"harmless commits", [&] { commit_file(worktree, "mine.md", "token: ghp_" + std::string(36, 'x') + "\n", "doc"); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh_tmp;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh_tmp));
        c.commit();
        const std::string origin_before = git_stdout(remote, {"rev-parse", "refs/heads/" + branch});
        kiv::PushRequest r{worktree, 30s};
        r.size_limit = 1000;
        const auto round = kiv::push_round(r, [] { return (ADD_FAILURE() << "a pull", false); });
        const std::string origin_after = git_stdout(remote, {"rev-parse", "refs/heads/" + branch});
        git_ok(seeder, {"pull", "-q", "--rebase=false", "origin", branch});
        if (!c.file) {
            EXPECT_FALSE(round.error) << round.error->message;
            EXPECT_EQ(origin_after, head());
            continue;
        }
        ASSERT_TRUE(round.error);
        EXPECT_EQ(round.error->kind, Kind::HeldBack);
        EXPECT_EQ(round.response, kiv::ShareResponse::SayOnce);
        EXPECT_FALSE(round.not_recorded);
        const std::string& words = round.error->message;
        EXPECT_NE(words.find("'" + std::string(c.file) + "' (" + std::string(kiv::hold_back_text(*c.why)) + ")"),
                  std::string::npos)
            << words;
        const auto scanned = kiv::scan_commits(worktree, origin_before, head(), 30s, 1000);
        ASSERT_TRUE(scanned);
        const auto held = std::find_if(scanned->begin(), scanned->end(), [](const auto& f) { return f.held; });
        ASSERT_NE(held, scanned->end());
        EXPECT_NE(words.find(held->commit.substr(0, 7) + " adds"), std::string::npos) << words;
        EXPECT_NE(words.find("git rebase -i origin/" + branch), std::string::npos) << words;
        ASSERT_EQ(round.error->held.size(), 1u);
        EXPECT_EQ(round.error->held.front(), *held);
        EXPECT_EQ(origin_after, origin_before);
        // The other machine has none of it: no file, or the seed's own.
        if (fs::exists(seeder / c.file)) {
            EXPECT_EQ(read_file(seeder / c.file), "theirs\n");
        }
        // Pushes are not stopped for good: the person's fix lets them go.
        EXPECT_FALSE(kiv::push_round(r, [] { return false; }).stopped);
        // And pulls go on.
        push_change("from the desk\n");
        const auto pulled = kiv::pull({worktree, branch, kiv::unattended_pull_options(0s)});
        if (std::string_view(c.name).starts_with("conflict")) continue;  // the person's file clashes
        EXPECT_TRUE(pulled) << pulled.error().message;
    }
}

// Under --new-files the leftovers of editors and systems stay out, and a
// copy kiv's restore made waits for the person; what git tracks is theirs.
TEST_F(ShareCommit, NewLeftoversStayOutAndKivsCopiesWaitForThePerson) {
    ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, true}, 30s));
    commit_file(worktree, "kept.bak", "tracked on purpose\n", "kept");
    write_file(worktree / "kept.bak", "changed\n");
    for (const char* name : {"notes.md~", "notes.md.orig", "fix.rej", "old.bak", ".DS_Store", "Thumbs.db",
                             ".notes.md.kate-swp", "upload.tmp", "#notes.md#"})
        write_file(worktree / name, "leftover\n");
    write_file(worktree / "new.md", "a new note\n");
    write_file(worktree / "daily (your copy).md", "kiv's copy\n");

    const auto found = look();
    std::vector<std::string> listed;
    for (const auto& f : found.files) listed.push_back(f.path + (f.kiv_copy ? " (copy)" : ""));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"daily (your copy).md (copy)", "kept.bak", "new.md"}));

    const auto done = kiv::commit_settled(request());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->files, (std::vector<std::string>{"kept.bak", "new.md"}));
    // Once the person has looked and committed it, it is theirs like any file.
    git_ok(worktree, {"add", "daily (your copy).md"});
    git_ok(worktree, {"commit", "-q", "-m", "keep the copy"});
    write_file(worktree / "daily (your copy).md", "edited after all\n");
    const auto later = kiv::commit_settled(request());
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->files, (std::vector<std::string>{"daily (your copy).md"}));
}

// An attribute comes with origin's files; only a filter configured on this
// machine makes git store a pointer. And LFS publishes the content too.
TEST_F(Share, AnLfsAttributeExcusesTheSizeOnlyWithAFilterAndNeverTheContent) {
    write_file(worktree / ".gitattributes", "*.bin filter=lfs\n");
    git_ok(worktree, {"add", ".gitattributes"});
    git_ok(worktree, {"commit", "-q", "-m", "attributes"});
    std::string log(3 << 20, 'l');
    log.replace(log.size() / 2, 48, "token ghp_R7f2Kq9xLm3Vb8Nc1Zt6Yw4Hs0Dj5Pg2Ea9U\n");
    write_file(worktree / "video.bin", std::string(3000, 'v'));
    write_file(worktree / "app.bin", log);
    const auto verdict = [&](const std::string& path) {
        const auto found = look(1000);
        for (const auto& f : found.files)
            if (f.path == path) return f.held;
        ADD_FAILURE() << path << " not found";
        return std::optional<HoldBack>();
    };
    EXPECT_EQ(verdict("video.bin"), HoldBack::TooLarge);
    EXPECT_EQ(verdict("app.bin"), HoldBack::TooLarge);
    for (const char* key : {"filter.lfs.clean", "filter.lfs.process"}) {
        SCOPED_TRACE(key);
        git_ok(worktree, {"config", key, "git-lfs clean -- %f"});
        EXPECT_EQ(verdict("video.bin"), std::nullopt);
        EXPECT_EQ(verdict("app.bin"), HoldBack::SecretContent);
        git_ok(worktree, {"config", "--unset", key});
    }
    git_ok(worktree, {"config", "filter.lfs.clean", ""});
    EXPECT_EQ(verdict("video.bin"), HoldBack::TooLarge);
}

// A watch reads the switch at every tick: git runs again only once a config
// file changed, and what it reads then is the change.
TEST_F(Share, TheSwitchIsReadAgainOnlyOnceTheConfigChanged) {
    std::size_t runs = 0;
    const kiv::GitRunner counting = [&](std::span<const std::string> args, auto input, auto limit,
                                        const kiv::GitEnvironment& env) {
        ++runs;
        return kiv::run_git_output(args, input, limit, env);
    };
    kiv::ShareConfigMemo memo;
    const auto read = [&] {
        auto facts = kiv::read_share_facts(worktree, 30s, counting, &memo);
        EXPECT_TRUE(facts) << (facts ? "" : facts.error().message);
        return facts ? facts->setting : kiv::ShareSetting{};
    };
    EXPECT_EQ(read(), kiv::ShareSetting{});
    EXPECT_EQ(read(), kiv::ShareSetting{});
    EXPECT_EQ(runs, 1u);
    git_ok(worktree, {"config", "branch." + branch + ".kivPush", "true"});
    EXPECT_EQ(read(), (kiv::ShareSetting{true, false}));
    EXPECT_EQ(runs, 2u);
    // A file that is only included is stamped once the listing names it.
    const fs::path extra = tmp.path() / "extra.gitconfig";
    write_file(extra, "[branch \"" + branch + "\"]\n\tkivPushNewFiles = true\n");
    git_ok(worktree, {"config", "include.path", extra.string()});
    EXPECT_EQ(read(), (kiv::ShareSetting{true, true}));
    EXPECT_EQ(read(), (kiv::ShareSetting{true, true}));
    const std::size_t settled = runs;
    EXPECT_EQ(read(), (kiv::ShareSetting{true, true}));
    EXPECT_EQ(runs, settled);
    write_file(extra, "[branch \"" + branch + "\"]\n\tkivPushNewFiles = false\n# longer\n");
    EXPECT_EQ(read(), (kiv::ShareSetting{true, false}));
}

// A watch's round of pushing, after its pull: each outcome with the action
// it takes, what origin holds after, and what the worktree's record keeps.
TEST_F(ShareCommit, EachPushRoundTakesTheActionItsOutcomeAsks) {
    using Response = kiv::ShareResponse;
    const HttpServer asks("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    int desk_edits = 0;
    const auto origin_moves = [&] { push_change("from the desk " + std::to_string(++desk_edits) + "\n"); };
    const auto pull = [&] {
        git_ok(worktree, {"pull", "-q", "--rebase", "origin", branch});
        return true;
    };
    // origin's pre-receive hook, a shell script of `body`.
    const auto origin_hook = [&](const std::string& body) {
        write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\n" + body);
        fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
    };
    struct Case {
        const char* name;
        std::function<void(kiv::PushRequest&)> arrange;
        // The pull between a refused push and the next; nothing: none runs.
        std::function<bool()> pull_again;
        bool pushed;
        Response response;
        bool stopped;  // the record stops later pushes
    };
    const Case cases[] = {
        {"accepted", [](auto&) {}, nullptr, true, Response::Quietly, false},
        {"not a fast-forward, then accepted", [&](auto&) { origin_moves(); }, pull, true, Response::Quietly, false},
        {"another push wins the race, then accepted",
         [&](auto&) {
             // The desk's push lands while kiv's is under way: origin's
             // hook moves the branch between what it told kiv and the update.
             commit_file(seeder, "desk.md", "desk\n", "from the desk");
             git_ok(seeder, {"push", "-q", "origin", "HEAD:refs/heads/desk"});
             origin_hook("env -u GIT_QUARANTINE_PATH git update-ref refs/heads/" + branch + " refs/heads/desk\n");
         },
         pull, true, Response::Quietly, false},
        {"not a fast-forward twice", [&](auto&) { origin_moves(); },
         [&] { return pull() && (origin_moves(), true); }, false, Response::BackOff, false},
        {"not a fast-forward, and the pull waits", [&](auto&) { origin_moves(); }, [] { return false; }, false,
         Response::Quietly, false},
        {"declined by origin's hook",
         [&](auto&) { origin_hook("echo 'push protection: a secret in mine.md' >&2\nexit 1\n"); }, nullptr, false,
         Response::StopPushing, true},
        {"declined by a hook whose words sound like a lost race",
         [&](auto&) { origin_hook("echo 'main is locked: a review is due, but expected by Friday' >&2\nexit 1\n"); },
         nullptr, false, Response::StopPushing, true},
        {"credentials refused", [&](auto&) { git_ok(worktree, {"config", "remote.origin.pushurl", asks.url()}); },
         nullptr, false, Response::StopPushing, true},
        {"out of time",
         [&](kiv::PushRequest& r) {
             git_ok(worktree, {"config", "remote.origin.receivepack", "sleep 30; git-receive-pack"});
             r.limit = 1s;
         },
         nullptr, false, Response::BackOff, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh_tmp;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh_tmp));
        commit_file(worktree, "mine.md", "mine\n", "mine");
        kiv::PushRequest r{worktree, 30s};
        c.arrange(r);
        bool pulled = false, pull_went = false;
        const auto round = kiv::push_round(r, [&] {
            EXPECT_FALSE(pulled) << "a second pull";
            pulled = true;
            pull_went = c.pull_again ? c.pull_again() : (ADD_FAILURE() << "a pull", false);
            return pull_went;
        });
        EXPECT_EQ(pulled, c.pull_again != nullptr);
        const std::string origin_tip = git_stdout(remote, {"rev-parse", "refs/heads/" + branch});
        ASSERT_EQ(round.pushed.has_value(), c.pushed) << (round.error ? round.error->message : "");
        if (c.pushed) {
            EXPECT_EQ(origin_tip, head());
            EXPECT_EQ(round.pushed->pushed, head());
        } else {
            EXPECT_NE(git_output(worktree, {"merge-base", "--is-ancestor", head(), origin_tip}).status, 0);
            EXPECT_EQ(round.response, c.response);
        }
        EXPECT_EQ(round.pushed_again, pull_went);
        // Stopped: the words are kept, and the next round pushes nothing.
        const auto records = kiv::load_worktree_records();
        const auto it = records.find(kiv::worktree_key(worktree));
        const bool recorded = it != records.end() && it->second.push_stopped_ts.has_value();
        EXPECT_EQ(recorded, c.stopped);
        if (c.stopped) {
            ASSERT_TRUE(round.error);
            EXPECT_EQ(it->second.push_stopped_reason, round.error->message);
            (void)git_output(worktree, {"config", "--unset-all", "remote.origin.pushurl"});
            fs::remove(remote / "hooks" / "pre-receive");
            const auto next = kiv::push_round(r, [] { return (ADD_FAILURE() << "a pull", false); });
            EXPECT_EQ(next.stopped, round.error->message);
            EXPECT_FALSE(next.pushed);
            ASSERT_TRUE(kiv::resume_pushing(worktree));
            const auto resumed = kiv::push_round(r, [] { return (ADD_FAILURE() << "a pull", false); });
            EXPECT_TRUE(resumed.pushed && resumed.pushed->pushed) << (resumed.error ? resumed.error->message : "");
        }
    }
}

// ssh would wait on the watch's terminal for a passphrase: it runs in batch
// mode, unless the person chose how git runs it.
TEST_F(ShareCommit, SshRunsInBatchModeUnlessThePersonChoseHowItRuns) {
    const fs::path bin = tmp.path() / "bin";
    const fs::path log = tmp.path() / "ssh.log";
    fs::create_directories(bin);
    write_file(bin / "ssh", "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                "'\necho 'git@example: Permission denied (publickey).' >&2\nexit 255\n");
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    const ScopedEnv no_command("GIT_SSH_COMMAND", std::nullopt), no_program("GIT_SSH", std::nullopt);
    git_ok(worktree, {"config", "remote.origin.pushurl", "ssh://git@kiv-test.invalid/notes.git"});
    commit_file(worktree, "mine.md", "mine\n", "mine");
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "the person's ssh command" : "git's own");
        if (chosen) git_ok(worktree, {"config", "core.sshCommand", "ssh -o ConnectTimeout=7"});
        fs::remove(log);
        const auto pushed = kiv::push_shared({worktree, 30s});
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().kind, kiv::ShareError::Kind::Credentials) << pushed.error().message;
        const std::string asked = read_file(log);
        EXPECT_EQ(asked.find("BatchMode=yes") != std::string::npos, !chosen) << asked;
        EXPECT_EQ(asked.find("ConnectTimeout=7") != std::string::npos, chosen) << asked;
    }
}

// The person's index takes kiv's commit without git looking at every file
// again: the next save, of the same size and within the same second, is
// still seen once that second is over, and git's own commands find the
// index up to date.
TEST_F(ShareCommit, EachSaveAfterACommitIsCommittedInTurn) {
    using Clock = std::chrono::system_clock;
    // Early in a second: the first commit and the next save fall in it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(Clock::now()) + 20ms);
    for (const char* content : {"edit 1\n", "edit 2\n", "edit 3\n"}) {
        SCOPED_TRACE(content);
        write_file(worktree / "seed.txt", content);
        // git trusts a file's time only once the index is newer than it.
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(Clock::now()) + 20ms);
        const auto made = kiv::commit_settled(request());
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE(made->commit);
        EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:seed.txt"}) + "\n", content);
        EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "");
        EXPECT_EQ(git_output(worktree, {"diff-files", "--quiet"}).status, 0);
        const auto pushed = kiv::push_shared({worktree, 30s});
        EXPECT_TRUE(pushed && pushed->pushed) << (pushed ? "" : pushed.error().message);
    }
}

// A commit of the branch's own that another remote-tracking branch holds
// was published: on a shared branch the pull does not replay it, and says
// so; elsewhere it is replayed as before.
TEST_F(ShareCommit, APublishedCommitIsNotRewrittenByAPull) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept as published" : "replayed");
        const TempDir fresh;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh));
        commit_file(worktree, "mine.md", "mine\n", "mine");
        git_ok(worktree, {"push", "-q", "origin", "HEAD:refs/heads/feature"});
        push_change("from the desk\n");
        git_ok(worktree, {"fetch", "-q", "origin"});
        const std::string before = head();
        git_ok(worktree, {"config", "branch." + branch + ".kivPush", keep ? "true" : "false"});
        const auto pulled = kiv::pull({worktree, branch, kiv::unattended_pull_options(0s)});
        if (keep) {
            ASSERT_FALSE(pulled);
            EXPECT_EQ(pulled.error().kind, kiv::PullError::Kind::CommitsConflict);
            EXPECT_NE(pulled.error().message.find("does not rewrite what was published"), std::string::npos)
                << pulled.error().message;
            EXPECT_EQ(head(), before);
        } else {
            ASSERT_TRUE(pulled) << pulled.error().message;
            EXPECT_NE(head(), before);
            EXPECT_EQ(read_file(worktree / "seed.txt"), "from the desk\n");
        }
    }
}

// kiv's commit of the person's saves conflicts with origin's: the watch
// names it as kiv's, not the person's; kiv pull's rebase stops on it, and
// both what it says and the share's refusal while it stands call the
// commit and the rebase kiv's. A commit of the person's stays theirs.
TEST_F(ShareCommit, KivsCommitAndRebaseAreCalledKivs) {
    write_file(worktree / "seed.txt", "the laptop's line\n");
    const auto made = kiv::commit_settled(request());
    ASSERT_TRUE(made && made->commit) << (made ? "" : made.error().message);
    EXPECT_TRUE(kiv::is_kivs_commit(git_stdout(worktree, {"log", "-1", "--format=%B"})));
    push_change("the desk's line\n");
    // Shared, kiv takes its own commit back into the files (take_back_test):
    // with sharing turned off since, the commit stays a commit.
    git_ok(worktree, {"config", "branch." + branch + ".kivPush", "false"});

    const auto watched = kiv::pull({worktree, branch, kiv::unattended_pull_options(0s)});
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().kind, kiv::PullError::Kind::CommitsConflict);
    EXPECT_TRUE(watched.error().message.starts_with("kiv's commit of your saves '")) << watched.error().message;

    const auto pulled = kiv::pull({worktree, branch, kiv::person_pull_options()});
    ASSERT_FALSE(pulled);
    ASSERT_EQ(pulled.error().kind, kiv::PullError::Kind::Conflict) << pulled.error().message;
    const auto said = kiv::describe_failure(pulled.error(), {worktree, branch, std::nullopt});
    ASSERT_FALSE(said.details.empty());
    EXPECT_TRUE(said.details.front().starts_with("while replaying kiv's commit of your saves ")) << said.details.front();
    const auto look = kiv::read_share_facts(worktree, 30s);
    ASSERT_TRUE(look);
    EXPECT_EQ(kiv::share_refusal_text(kiv::ShareRefusal::OperationUnderWay, look->facts),
              "kiv's rebase, stopped on a conflict, is under way; kiv shares once it is finished");

    // The person's own rebase, and the person's own commit.
    git_ok(worktree, {"rebase", "--abort"});
    git_ok(worktree, {"reset", "-q", "--hard", "HEAD~1"});
    commit_file(worktree, "seed.txt", "the person's line\n", "my line");
    const auto theirs = kiv::pull({worktree, branch, kiv::unattended_pull_options(0s)});
    ASSERT_FALSE(theirs);
    EXPECT_TRUE(theirs.error().message.starts_with("your commit '")) << theirs.error().message;
    ASSERT_NE(git_output(worktree, {"rebase", "origin/" + branch}).status, 0);
    const auto own = kiv::read_share_facts(worktree, 30s);
    ASSERT_TRUE(own);
    EXPECT_EQ(kiv::share_refusal_text(kiv::ShareRefusal::OperationUnderWay, own->facts),
              "your rebase is under way; kiv shares once it is finished");
}

}  // namespace

// A watch keeps a memory across its commits and pushes: a save left to
// settle is judged again by its file times alone, and kiv's own commit goes
// out with no more than the push, while nothing the looks did not judge
// gets in or out: a file saved again after the look, a change staged
// meanwhile, a commit of the person's on top of kiv's.
TEST_F(ShareCommit, AMemoryAsksGitOnlyWhatKivDoesNotKnowAndLetsNothingUnjudgedOut) {
    const std::string token = "ghp_R7f2Kq9xLm3Vb8Nc1Zt6Yw4Hs0Dj5Pg2Ea9U";
    struct Case {
        const char* name;
        // What happens between the look that left the save to settle and
        // the next one.
        std::function<void()> meanwhile;
        bool committed;
        // The commands of the second call, by git's subcommand.
        const char* second_call;
    };
    const Case cases[] = {
        {"nothing else: the second look is the file's time", [] {}, true,
         "update-index write-tree rev-parse commit-tree update-ref"},
        {"saved again with a token: nothing goes in",
         [&] { write_file(worktree / "seed.txt", "a longer edit, with " + token + "\n"); }, false, ""},
        {"the person staged a change: git is asked again, and again under the lock", [&] {
             write_file(worktree / "other.md", "theirs\n");
             git_ok(worktree, {"add", "other.md"});
         },
         false, "status status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh_tmp;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh_tmp));
        std::vector<std::string> ran;
        const kiv::GitRunner counting = [&](std::span<const std::string> args, auto input, auto limit,
                                            const auto& env) {
            // The subcommand: the first word after git's own options.
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (args[i] == "-C" || args[i] == "-c") {
                    ++i;
                    continue;
                }
                // The switch's own read is the memo's to save, and a
                // config written in the same moment as a read is read
                // again: that is the memo's test, not this one's.
                if (!args[i].starts_with("-")) {
                    if (args[i] != "config") ran.push_back(args[i]);
                    break;
                }
            }
            return kiv::run_git_output(args, input, limit, env);
        };
        kiv::ShareMemory memory;
        kiv::SettleMemory settle;
        kiv::ShareConfigMemo config;
        kiv::CommitRequest r = request();
        r.memo = &config;
        r.settle = 1s;
        r.runner = counting;
        r.memory = &memory;
        r.settle_memory = &settle;
        write_file(worktree / "seed.txt", "an edit\n");
        const auto first = kiv::commit_settled(r);
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_FALSE(first->commit);
        ASSERT_TRUE(first->settle_until);
        c.meanwhile();
        std::this_thread::sleep_until(*first->settle_until + 50ms);
        ran.clear();
        r.nothing_else_told = true;
        const auto second = kiv::commit_settled(r);
        std::string second_call;
        for (const auto& word : ran) second_call += (second_call.empty() ? "" : " ") + word;
        EXPECT_EQ(second_call, c.second_call);
        EXPECT_EQ(second && second->commit.has_value(), c.committed);
        if (!c.committed) {
            // Whatever follows is a full look, which holds the token back.
            std::this_thread::sleep_for(1100ms);
            const auto third = kiv::commit_settled(r);
            EXPECT_FALSE(third && third->commit);
            EXPECT_EQ(git_stdout(worktree, {"log", "-1", "--format=%s"}), "seed commit");
            continue;
        }
        ran.clear();
        const auto round = kiv::push_round({.worktree = worktree, .limit = 30s, .runner = counting, .memo = &config, .memory = &memory},
                                           [] { return (ADD_FAILURE() << "a pull", false); });
        EXPECT_FALSE(round.error) << round.error->message;
        EXPECT_EQ(ran, (std::vector<std::string>{"push"}));
        EXPECT_EQ(git_stdout(remote, {"rev-parse", "refs/heads/" + branch}), head());

        // A commit of the person's on kiv's, with a token: read, and held.
        commit_file(worktree, "ci.md", "token " + token + "\n", "ci");
        const auto held = kiv::push_round({.worktree = worktree, .limit = 30s, .memory = &memory},
                                          [] { return (ADD_FAILURE() << "a pull", false); });
        ASSERT_TRUE(held.error);
        EXPECT_EQ(held.error->kind, kiv::ShareError::Kind::HeldBack);
        EXPECT_NE(git_stdout(remote, {"rev-parse", "refs/heads/" + branch}), head());
    }
}

// A deletion is a change like a save: it goes out once the file has stayed
// gone for the quiet period, and a rename goes out whole or not at all.
// Each row acts as a person or an editor does, then asks for commits as a
// watch does, until nothing waits to settle.
TEST_F(ShareCommit, DeletionsAndRenamesGoOutOnlyOnceSettledAndWhole) {
    struct Case {
        const char* name;
        bool new_files;
        // Done to notes.md; `again` runs after the first look.
        std::function<void()> act;
        std::function<void()> again;
        // What HEAD's tree holds of the two names afterwards, and the renames
        // said to wait.
        bool notes_in_head;
        bool todo_in_head;
        std::vector<std::pair<std::string, std::string>> waiting;
        // The first look commits nothing: everything waits to settle.
    };
    const fs::path notes = "notes.md", todo = "todo.md";
    const Case cases[] = {
        {"a deletion waits for the quiet period, then goes", false, [&] { fs::remove(worktree / notes); }, [] {},
         false, false, {}},
        {"vim's save: the file renamed aside, then written again, is no deletion", false,
         [&] { fs::rename(worktree / notes, worktree / "notes.md~"); },
         [&] {
             write_file(worktree / notes, "notes, edited\n");
             fs::remove(worktree / "notes.md~");
         },
         true, false, {}},
        {"gone, written again and gone again: the wait starts again", false, [&] { fs::remove(worktree / notes); },
         [&] {
             write_file(worktree / notes, "back\n");
             fs::remove(worktree / notes);
         },
         false, false, {}},
        {"a rename with new files not shared: nothing of it goes", false,
         [&] { fs::rename(worktree / notes, worktree / todo); }, [] {}, true, false, {{"notes.md", "todo.md"}}},
        {"a rename with new files shared goes whole", true, [&] { fs::rename(worktree / notes, worktree / todo); },
         [] {}, false, true, {}},
        {"a rename to a name held back: nothing of it goes", true,
         [&] { fs::rename(worktree / notes, worktree / ".env"); }, [] {}, true, false, {{"notes.md", ".env"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir fresh_tmp;
        ASSERT_NO_FATAL_FAILURE(fresh_repositories(fresh_tmp));
        ASSERT_TRUE(kiv::write_share_setting(worktree, branch, {true, c.new_files}, 30s));
        commit_file(worktree, "notes.md", "notes\n", "notes");
        const std::string before = head();
        kiv::SettleMemory settle;
        kiv::CommitRequest r = request();
        r.settle = 1s;
        r.settle_memory = &settle;
        c.act();
        const auto first = kiv::commit_settled(r);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_FALSE(first->commit);
        c.again();
        // As a watch asks: again once each quiet period is over, until
        // nothing is left to settle.
        std::optional<kiv::CommitReport> last = *first;
        for (int round = 0; round < 5 && last->settle_until; ++round) {
            std::this_thread::sleep_until(*last->settle_until + 50ms);
            auto next = kiv::commit_settled(r);
            ASSERT_TRUE(next) << next.error().message;
            last = std::move(*next);
        }
        ASSERT_FALSE(last->settle_until);
        const auto in_head = [&](const char* name) {
            return git_output(worktree, {"cat-file", "-e", "HEAD:" + std::string(name)}).status == 0;
        };
        EXPECT_EQ(in_head("notes.md"), c.notes_in_head);
        EXPECT_EQ(in_head("todo.md"), c.todo_in_head);
        EXPECT_EQ(kiv::renames_waiting(last->look), c.waiting);
        if (c.todo_in_head) {
            EXPECT_EQ(git_stdout(worktree, {"diff", "--name-status", "-M", before, "HEAD"}), "R100\tnotes.md\ttodo.md");
        }
        if (c.notes_in_head && c.waiting.empty()) {
            EXPECT_EQ(git_stdout(worktree, {"show", "HEAD:notes.md"}), "notes, edited");
        }
    }
}
