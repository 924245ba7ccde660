// What a person reads about a pull: from the pull's typed failure and its
// report to the lines the command prints.
#include <gtest/gtest.h>

#include <kiv/sync/describe.hpp>

namespace {

using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::PersonMessage;
using kiv::PullError;
using kiv::PullStep;
using Kind = PullError::Kind;

// Wraps the text git printed in the Nonzero kind of failure. The two numbers are the same for each
// caller, so differences in the expected words come from the text, the kind and the step.
GitRunError nonzero(std::string text) { return GitRunError{GitRunError::Nonzero{std::move(text), 1, 0}}; }

// Fills PullError by position, so a member added among its first five would shift where these
// values land. Limits, conflicts and what was done are set by the tests afterwards. A refusal that
// came from no git run passes nullopt for git and gives its own message instead.
PullError failed(Kind kind, PullStep step, std::optional<GitRunError> git, std::string message = {}) {
    return PullError{kind, step, std::move(git), std::move(message), {}};
}

struct Case {
    const char* name;
    PullError error;
    PersonMessage expected;
};

// The context's three values each turn up in the expected words: the folder in the hint on a
// stopped rebase, the branch in origin/main, and the address in the headline for a repository that
// does not exist.
TEST(DescribeFailure, SaysWhatHappenedInWords) {
    const kiv::PullContext context{"/home/ann/notes", "main", "https://example.invalid/notes.git"};
    // The limit is what this attempt ran under and next_limit what the following one gets. They
    // are worded separately: 30 s stays in seconds, while 60 s is expected as 1 min.
    PullError timeout = failed(Kind::Timeout, PullStep::Fetch, GitRunError{GitRunError::Timeout{}});
    timeout.limit = 30s;
    timeout.next_limit = 60s;
    // A copy, so the limits stay and only git's output differs. That output ends in progress drawn
    // with CR and no newline, and it still has to be recognised: it shows that origin did answer,
    // so the hint speaks of much to receive instead of an unreachable network.
    PullError receiving = timeout;
    receiving.git = GitRunError{GitRunError::Timeout{
        "remote: Enumerating objects: 4, done.\nremote: Total 4 (delta 0)\nReceiving objects:  25% (1/4)\r"
        "Receiving objects:  50% (2/4), 1.10 MiB | 560.00 KiB/s\r"}};
    // The same under a limit on silence: it went quiet part way.
    PullError stalled = receiving;
    // With silent set, the limit is read as time without output and no longer as time for the
    // whole fetch, so the same text gives a different headline and hint. std::get throws if the
    // failure is of another kind, so this relies on the Timeout copied from receiving.
    std::get<GitRunError::Timeout>(stalled.git->kind).silent = true;
    // Carries no output, just like the first timeout, so it is the step that makes the difference:
    // Recover names git rebase --abort and points to the worktree, where Fetch points to the
    // network.
    PullError slow_abort = failed(Kind::Timeout, PullStep::Recover, GitRunError{GitRunError::Timeout{}});
    slow_abort.limit = 5s;
    slow_abort.next_limit = 10s;
    // git names the commit twice here, between progress and hints, and the person is to read it
    // once: "could not apply 8bbc603... done with the list" becomes "while replaying your commit
    // 8bbc603 done with the list".
    PullError conflict = failed(
        Kind::Conflict, PullStep::Rebase,
        nonzero("Rebasing (1/4)\rRebasing (2/4)\rerror: could not apply 8bbc603... done with the list\n"
                "hint: Resolve all conflicts manually, mark them as resolved with\n"
                "hint: \"git add/rm <conflicted_files>\", then run \"git rebase --continue\".\n"
                "Could not apply 8bbc603... done with the list\n"));
    // Four names, one more than the headline spells out: it gives the first three and then "and 1
    // more".
    conflict.conflicts = {"todo.txt", "b.txt", "c.txt", "d.txt"};
    // The last two rows share kind and step, and both texts begin with "cannot lock ref", so only
    // the rest of git's words tells them apart. A ref whose name stands in the way of another is a
    // failure shown in git's own line; a lock file that already exists means another git was at
    // work, and is said to count as no failure.
    const Case cases[] = {
        {"missing git", failed(Kind::GitMissing, PullStep::Stash, GitRunError{GitRunError::SpawnFailed{}}),
         {"cannot run git: it is not on PATH", {}, {"install git, or add the folder that holds it to PATH"}}},
        {"a fetch that ran out of time", timeout,
         {"git fetch did not finish within 30 s; the next attempt gets 1 min",
          {},
          {"origin gave no answer in that time: check the network, and origin's address with 'git remote"
           " get-url origin'"}}},
        {"a fetch that was still receiving", receiving,
         {"git fetch did not finish within 30 s; the next attempt gets 1 min",
          {},
          {"git was still receiving from origin: much to receive (a large push) takes this long"}}},
        {"a fetch that stalled part way", stalled,
         {"origin sent nothing for 30 s part way through git fetch; the next attempt waits 1 min",
          {},
          {"the transfer stalled: check the network; what arrived so far is fetched again next time"}}},
        {"an abort that ran out of time blames no network", slow_abort,
         {"git rebase --abort did not finish within 5 s; the next attempt gets 10 s",
          {},
          {"a large worktree or a slow checkout filter can take this long"}}},
        {"a remote that does not exist",
         failed(Kind::RemoteMissing, PullStep::Fetch,
                nonzero("remote: Repository not found.\nfatal: repository 'https://example.invalid/notes.git/'"
                        " not found\n")),
         {"origin (https://example.invalid/notes.git) says the repository does not exist",
          {"remote: Repository not found.",
           "fatal: repository 'https://example.invalid/notes.git/' not found"},
          {"servers also say so when they refuse your credentials; check the address with 'git remote"
           " get-url origin' and your access to it"}}},
        {"a branch origin does not have",
         failed(Kind::NoSuchBranch, PullStep::Fetch, nonzero("fatal: couldn't find remote ref main\n")),
         {"origin has no branch 'main'", {}, {"check the name, or push the branch to origin from where it lives"}}},
        {"a stopped rebase", conflict,
         {"the rebase onto origin/main stopped on a conflict in 'todo.txt', 'b.txt', 'c.txt' and 1 more",
          {"while replaying your commit 8bbc603 done with the list"},
          {"the rebase stays in '/home/ann/notes' for you: fix the files, then 'git rebase --continue'"
           " (or 'git rebase --abort')",
           "left as it is, the next 'kiv pull' aborts it, keeping in the stash what you changed meanwhile"}}},
        {"a refusal says its own words",
         failed(Kind::Busy, PullStep::Check, std::nullopt, "busy: another pull of '/x' is still under way"),
         {"busy: another pull of '/x' is still under way", {}, {"try again once it has finished"}}},
        {"another git failure shows git's lines",
         failed(Kind::GitFailed, PullStep::Fetch,
                nonzero("error: cannot lock ref 'refs/remotes/origin/main/x': 'refs/remotes/origin/main' exists;"
                        " cannot create 'refs/remotes/origin/main/x'\n")),
         {"git could not fetch 'main' from origin",
          {"error: cannot lock ref 'refs/remotes/origin/main/x': 'refs/remotes/origin/main' exists;"
           " cannot create 'refs/remotes/origin/main/x'"},
          {}}},
        // The person's own fetch held the ref: no failure, and a pull again
        // in a moment takes it.
        {"a ref another git held for a moment",
         failed(Kind::GitFailed, PullStep::Fetch,
                nonzero("error: cannot lock ref 'refs/remotes/origin/main': Unable to create"
                        " '/x/.git/refs/remotes/origin/main.lock': File exists.\n")),
         {"another git was updating a ref in '/home/ann/notes' at the same moment (a fetch of yours, say):"
          " nothing was pulled, and it counts as no failure",
          {"error: cannot lock ref 'refs/remotes/origin/main': Unable to create"
           " '/x/.git/refs/remotes/origin/main.lock': File exists."},
          {"run 'kiv pull' again in a moment; if no git runs there, one that crashed left the lock git names:"
           " remove it"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PersonMessage m = kiv::describe_failure(c.error, context);
        // The three parts are compared one by one, so a failing row shows whether the headline,
        // the details or the hints went astray.
        EXPECT_EQ(m.headline, c.expected.headline);
        EXPECT_EQ(m.details, c.expected.details);
        EXPECT_EQ(m.hints, c.expected.hints);
    }
}


// The words fit who pulled: kiv pull is not told to run kiv pull, and a
// watch is not told to run itself again.
// A rebase that stopped on kiv's commit of the person's saves says so;
// git names the commit by its subject.
TEST(DescribeFailure, ARebaseStoppedOnKivsCommitNamesItAsKivs) {
    const kiv::PullContext context{"/home/ann/notes", "main", std::nullopt};
    // Both rounds differ only in the commit's subject, so the subject alone must decide whose
    // commit it is said to be. The expected words end in a space because the subject is appended
    // to them below.
    for (const auto& [subject, words] :
         {std::pair{"kiv: 2 files from laptop", "while replaying kiv's commit of your saves 8bbc603 "},
          std::pair{"done with the list", "while replaying your commit 8bbc603 "}}) {
        SCOPED_TRACE(subject);
        PullError conflict = failed(Kind::Conflict, PullStep::Rebase,
                                    nonzero(std::string("error: could not apply 8bbc603... ") + subject + "\n"));
        conflict.conflicts = {"todo.txt"};
        const PersonMessage m = kiv::describe_failure(conflict, context);
        // Ends the test when there are no details, since front() on an empty vector is undefined.
        ASSERT_FALSE(m.details.empty());
        EXPECT_EQ(m.details.front(), std::string(words) + subject);
    }
}

// Each error is described twice, once for each puller, so a difference in the hints can come only
// from the puller in the context. Headline and details are not looked at here.
TEST(DescribeFailure, TheHintsFitWhoPulled) {
    PullError saving = failed(Kind::WaitingForEdits, PullStep::Rebase, std::nullopt,
                              "your changes to 'notes.md' are still being saved");
    saving.conflicts = {"notes.md"};
    // The real clock does no harm to the comparison, as none of the expected hints holds a time.
    saving.edited_at = std::chrono::system_clock::now();
    const PullError published = failed(Kind::CommitsConflict, PullStep::Rebase, std::nullopt,
                                       "commits of yours on 'main' are already on another remote-tracking branch");
    const struct {
        const char* name;
        PullError error;
        kiv::Puller puller;
        std::vector<std::string> hints;
    } cases[] = {
        {"kiv pull on a file saved all along", saving, kiv::Puller::Person,
         {"'notes.md' was saved again and again while kiv pull waited for a quiet moment to merge what arrived:"
          " run it again once the saving has stopped, or commit your changes first"}},
        {"the watch on a file saved all along", saving, kiv::Puller::Watch,
         {"kiv pulls once you commit them, undo them, or they merge without a conflict; 'kiv pull' merges them"
          " now, with conflict markers where both changed the same lines"}},
        {"kiv pull on commits that conflict", published, kiv::Puller::Person, {}},
        {"the watch on commits that conflict", published, kiv::Puller::Watch,
         {"your files are as you left them; 'kiv pull' starts a rebase that stops on the conflict for you to"
          " resolve"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row because the puller is part of the context and not of the error.
        const kiv::PullContext context{"/home/ann/notes", "main", std::nullopt, c.puller};
        EXPECT_EQ(kiv::describe_failure(c.error, context).hints, c.hints);
    }
}
// Sets everything that can be reported as kept at once, to see that no hint pushes out another and
// that their order holds. That order is not the one in which the fields are set here.
TEST(DescribeFailure, WhatWasKeptIsSaidToo) {
    PullError e = failed(Kind::Conflict, PullStep::Rebase, nonzero("error: could not apply 1234567... x\n"));
    e.done.kept_commits = "refs/kiv/kept/20261217T101010Z-abc";
    e.done.kept_before_abort = "0123456789abcdef0123456789abcdef01234567";
    // The name a person can type for the entry whose id is set just above. The stashed entry below
    // is given an id but no name, which is why its hint sends the person to the listing of 'kiv
    // restore' instead of naming an entry.
    e.done.kept_before_abort_as = "stash@{1}";
    e.done.stashed = "abcdef0123456789abcdef0123456789abcdef01";
    e.done.cleared_broken_rebase = true;
    const auto hints = kiv::describe_failure(e, {"/w", "main", std::nullopt}).hints;
    // A stopped rebase brings two hints of its own, as the table in the first test has them, so
    // those on what was kept start at index 2. The count is asserted first because the lines below
    // index into the vector.
    ASSERT_EQ(hints.size(), 6u);
    // Each entry by the name the person types, with the one command that
    // brings it back; no bare commit id. An entry whose name could not be
    // found is pointed to through the listing.
    EXPECT_EQ(hints[2], "your uncommitted changes are set aside in the stash: 'kiv restore' (it lists what"
                        " kiv set aside) brings them back");
    EXPECT_EQ(hints[3], "a rebase cut short as it began had left a state git could not abort; kiv"
                        " cleared it and left the branch where it was");
    EXPECT_EQ(hints[4], "what you changed while the rebase stood stopped is kept in stash@{1}: 'kiv restore"
                        " stash@{1}' brings it back");
    // Commits are kept under a ref and not in the stash, so this hint offers git log where the
    // stash entries get 'kiv restore'.
    EXPECT_EQ(hints[5], "commits you made during the stopped rebase are kept as"
                        " refs/kiv/kept/20261217T101010Z-abc: see 'git log refs/kiv/kept/20261217T101010Z-abc'");
}

TEST(GitLines, DropProgressBlankLinesAndGitsHints) {
    // A CR separates lines as a newline does: both progress steps go, then the hint and the blank
    // line. From "error: x  \r" the trailing spaces and the CR are trimmed, which leaves "error:
    // x".
    EXPECT_EQ(kiv::git_lines("Rebasing (1/2)\rRebasing (2/2)\r\nhint: do this\n\nerror: x  \r\nfatal: y\n"),
              (std::vector<std::string>{"error: x", "fatal: y"}));
    // Progress and error stand on one line with only a CR between them. Without a split at the CR,
    // the error would be dropped along with the progress or shown with it in front.
    EXPECT_EQ(kiv::git_lines("Rebasing (1/1)\rerror: could not apply\n"),
              std::vector<std::string>{"error: could not apply"});
    // The ESC byte comes out as four visible characters, so a line keeps its words but can no
    // longer colour the terminal.
    EXPECT_EQ(kiv::git_lines("bad \x1b[31mred\n"), std::vector<std::string>{"bad \\x1b[31mred"});
    // A fetch's transfer, drawn in place or line by line, and the server's words.
    EXPECT_EQ(kiv::git_lines("remote: Enumerating objects: 3, done.\nremote: Counting objects:  33% (1/3)\r"
                             "remote: Counting objects: 100% (3/3), done.\nremote: Total 3 (delta 0)\n"
                             "Receiving objects:  33% (1/3)\rReceiving objects: 100% (3/3), done.\n"
                             "remote: Repository is read-only.\nfatal: early EOF\n"),
              (std::vector<std::string>{"remote: Repository is read-only.", "fatal: early EOF"}));
}

// A branch name, an engine's message and git's words may each carry what
// origin named: the words a person reads hold none of it raw, and a line of
// git's that carries a whole subject is cut.
TEST(DescribeFailure, WhatOriginNamedReachesNoLineRaw) {
    // U+202E in UTF-8, the right-to-left override, which makes a display show the text after it in
    // reverse order.
    const std::string rlo = "\xE2\x80\xAE";
    const kiv::PullContext context{"/home/ann/notes", "notes" + rlo + "txt", std::nullopt};
    // The subject carries the override and 5000 letters, to test escaping and cutting together.
    // The second line holds U+2028, a line separator. Its literal is split before the b because b
    // is a hex digit and would otherwise be read as part of the \xA8 escape.
    PullError conflict = failed(Kind::Conflict, PullStep::Rebase,
                                nonzero("error: could not apply 8bbc603... fix " + rlo + std::string(5000, 'y') +
                                        "\nCONFLICT (content): Merge conflict in a\xE2\x80\xA8" "b\n"));
    conflict.conflicts = {"a\nb"};
    const PersonMessage m = kiv::describe_failure(conflict, context);
    EXPECT_EQ(m.headline, "the rebase onto origin/notes\\u202etxt stopped on a conflict in 'a\\x0ab'");
    // For a conflict only the commit being replayed is shown; git's CONFLICT line is left out, as
    // the headline already names the file.
    ASSERT_EQ(m.details.size(), 1u);
    EXPECT_TRUE(m.details[0].starts_with("while replaying your commit 8bbc603 fix \\u202eyyy")) << m.details[0];
    EXPECT_LE(m.details[0].size(), 300u);
    // git's own lines, when a rebase failed otherwise.
    conflict.kind = Kind::GitFailed;
    // Only the kind has changed, yet the words now come from git's own lines instead of the
    // commit's name, and those need the same escaping. Here both lines are shown, and the long one
    // may be a little longer, up to 520 bytes instead of 300.
    const PersonMessage git = kiv::describe_failure(conflict, context);
    EXPECT_EQ(git.headline, "the rebase onto origin/notes\\u202etxt failed");
    ASSERT_EQ(git.details.size(), 2u);
    EXPECT_TRUE(git.details[0].starts_with("error: could not apply 8bbc603... fix \\u202eyyy")) << git.details[0];
    EXPECT_LE(git.details[0].size(), 520u);
    EXPECT_EQ(git.details[1], "CONFLICT (content): Merge conflict in a\\u2028b");
    // An engine's message as it came.
    const PersonMessage own = kiv::describe_failure(failed(Kind::Busy, PullStep::Check, std::nullopt,
                                                           "sharing is off for notes" + rlo + "txt"),
                                                    context);
    EXPECT_EQ(own.headline, "sharing is off for notes\\u202etxt");
    kiv::PullSummary summary;
    // The summary takes the branch as an argument and not from a context, so its escaping is
    // checked apart from that of the failures.
    summary.commits_arrived = 2;
    EXPECT_EQ(kiv::describe_summary(summary, "notes" + rlo + "txt"), "2 commits arrived from origin/notes\\u202etxt");
}

// Each collision that is not lines against lines is said by its kind:
// what each side did, what is there now, and what the person may do.
TEST(DescribeSummary, EachCollisionKindIsSaidByWhatHappened) {
    using C = kiv::FileCollision::Kind;
    // The fields are the path, this machine with its time, then the other machine with its time.
    // In the row for DeletedHere this reads as deleted on desk at 20:20 and edited on laptop at
    // 20:19.
    const kiv::MachineConflict machines{"notes.md", "desk", "20:20", "laptop", "20:19"};
    // No machine is named here, so the sentence is expected to fall back to "you and origin".
    const kiv::MachineConflict alone{"notes.md", "", "", "", ""};
    const struct {
        C kind;
        kiv::MachineConflict sides;
        const char* said;
    } rows[] = {
        {C::DeletedHere, machines,
         "'notes.md' was deleted on desk (this machine, 20:20) and edited on laptop (20:19): the edit is kept;"
         " delete it again if it should go"},
        {C::DeletedThere, machines,
         "'notes.md' was deleted on laptop (20:19) and edited on desk (this machine, 20:20): the edit is kept, and"
         " goes out with this machine's next commit; delete it again if it should go"},
        {C::FolderThere, machines, "'notes.md' is a file on desk (this machine, 20:20) and a folder on laptop (20:19):"
                                   " laptop's folder is there now"},
        {C::FileThere, machines, "'notes.md' is a folder on desk (this machine, 20:20) and a file on laptop (20:19):"
                                 " laptop's file is there now"},
        {C::NotText, machines, "both machines changed 'notes.md', which is not text: laptop's version is there now"},
        {C::NotText, alone, "you and origin both changed 'notes.md', which is not text: origin's version is there now"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.said);
        kiv::PullSummary summary;
        summary.commits_arrived = 1;
        summary.report.collisions.push_back({row.kind, row.sides});
        // The collision follows the count of commits after a semicolon, and the count is worded in
        // the singular for 1, where the test above expects "2 commits".
        EXPECT_EQ(kiv::describe_summary(summary, "main"), std::string("1 commit arrived from origin/main; ") + row.said);
    }
    // The entry that keeps this machine's side of a folder against a file
    // is named with the way back, and its file is said as no deletion.
    kiv::PullSummary summary;
    summary.commits_arrived = 1;
    summary.stash_name = "stash@{0}";
    summary.report.merged_back = true;
    summary.report.stashed = std::string(40, 'a');
    summary.report.left_in_stash = {"proj/a.md"};
    // The times are empty, so the machines are named without any: "desk (this machine)" and
    // "laptop". The collision is on proj while the kept file is proj/a.md inside it, and each is
    // said under its own path.
    summary.report.collisions.push_back({C::FileThere, {"proj", "desk", "", "laptop", ""}});
    const std::string said = kiv::describe_summary(summary, "main");
    EXPECT_EQ(said, "1 commit arrived from origin/main; 'proj' is a folder on desk (this machine) and a file on laptop:"
                    " laptop's file is there now; your version of 'proj/a.md' is also kept, as it was, in stash@{0}:"
                    " 'kiv restore stash@{0}' puts it beside what is there now");
}

TEST(ShownName, QuotesAndDisarmsControls) {
    EXPECT_EQ(kiv::shown_name("main"), "'main'");
    EXPECT_EQ(kiv::shown_name("a\nb\x1b"), "'a\\x0ab\\x1b'");
    // The two bytes C2 9B are one control character, U+009B, which some terminals take as the
    // start of a command, so it is shown once as \x9b and not byte by byte. The literal is split
    // because the digits of 31m would otherwise join the hex escape.
    EXPECT_EQ(kiv::shown_name("\xC2\x9B" "31m"), "'\\x9b31m'");
    // Accented letters pass unchanged although their bytes are above 0x7F too, so the escaping has
    // to go by whole characters and not by bytes.
    EXPECT_EQ(kiv::shown_name("d\xC3\xA9j\xC3\xA0"), "'d\xC3\xA9j\xC3\xA0'");
}

TEST(LimitText, SaysTheLimitAsAPersonWould) {
    EXPECT_EQ(kiv::limit_text(600ms), "600 ms");
    EXPECT_EQ(kiv::limit_text(30s), "30 s");
    // 90 s is not a whole number of minutes, so it stays in seconds instead of being rounded to 1
    // or 2 min; 10 min and 2 h come out even and take the larger unit.
    EXPECT_EQ(kiv::limit_text(90s), "90 s");
    EXPECT_EQ(kiv::limit_text(10min), "10 min");
    EXPECT_EQ(kiv::limit_text(2h), "2 h");
}

}  // namespace
