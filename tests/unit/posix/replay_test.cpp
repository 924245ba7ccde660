// Pulls that build the new tip away from the worktree, with real git on two
// machines (the seeding clone is the desk, the worktree the laptop): every
// line either side wrote survives, in the worktree, in a conflict the person
// is told of, or in a named entry; a file nothing upstream changed is never
// touched, whatever the person does to it meanwhile; the person's own
// commit or reset during a pull stands. And the stash and rebase paths that
// remain: no wedge, and git's own words for what went wrong.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "common/test_support.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree.hpp>
#include "unit/printers.hpp"
#include "unit/real_git.hpp"
#include "sync/engine/replay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::GitRunError;
using kiv::PullError;
using kiv::PullOptions;
using kiv::PullStep;
using kiv::PullSummary;
using namespace kiv::test;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const std::string todo = "1. buy milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights\n";

// Replaces the first match only. Callers pass the line with its newline, so "2. call Ann\n" does
// not match a line that already reads "2. call Ann at 6pm". When the text is absent the assertion
// leaves this helper with a recorded failure, and the file stays as it was; the caller runs on.
void replace_line(const fs::path& file, std::string_view from, std::string_view to) {
    std::string text = read_file(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_file(file, text);
}

// Reads the whole file and writes it back with the text added. No newline is put in, so the
// caller's text must bring its own.
void append(const fs::path& file, std::string_view line) { write_file(file, read_file(file) + std::string(line)); }

// Every file of the worktree, kiv's and git's own left out.
std::string worktree_text(const fs::path& top) {
    std::string text;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        // Git's objects and logs would hold lines that are gone from the worktree, and finding
        // them there would hide a loss. The recursion has to be switched off before the loop's
        // increment, which is what would step into the directory.
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // The extra newline keeps the last line of one file from running into the first line of
        // the next when a search looks for a whole line.
        if (it->is_regular_file()) text += read_file(it->path()) + "\n";
    }
    return text;
}

// What a file is on disk: an editor's file that something opened and
// rewrote, or moved away and back, differs here even with the same bytes.
struct Stamp {
    // Changes when a file is replaced by a rename or created again, even if the bytes match.
    ino_t inode = 0;
    // Changes when the file is written in place, which leaves the inode as it was.
    std::int64_t mtime_ns = 0;
    std::string content;
    bool operator==(const Stamp&) const = default;
};

// A file that cannot be examined gives the default stamp: inode 0, time 0, no content. Two stamps
// of a missing file therefore compare equal, so callers take the first one while the file exists.
Stamp stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2'000'000'005.
    // The cast comes before the multiplication to keep it in 64 bits.
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            read_file(file)};
}

enum class Mode { Pull, Watch };

// Maps the mode to the options the product itself hands out for a person's pull and for an
// unattended one, so the pairs run with those settings and not with a set made up here.
PullOptions options_for(Mode mode) {
    return mode == Mode::Pull ? kiv::person_pull_options() : kiv::unattended_pull_options(0s);
}

class Replay : public RealGit {
protected:
    // Brings both machines to the same commit: the desk commits and pushes three files, then the
    // laptop moves forward to it. Every test starts from there, so what each side does next is a
    // real divergence from a common base.
    void SetUp() override {
        RealGit::SetUp();
        // A skip in the base set-up returns from that function alone, so without this check the
        // code below would go on with repositories that may not exist.
        if (IsSkipped()) return;
        write_file(seeder / "todo.md", todo);
        write_file(seeder / "other.md", "other\n");
        write_file(seeder / "mine.md", "mine\n");
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        // With --ff-only git refuses to merge, so the worktree ends at the desk's commit itself or
        // the command fails.
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    // Runs the edit in the seeding clone, then commits and pushes it. Staging with -A takes
    // deletions and new files as well, so an edit may be a plain fs::remove. The edit has to
    // change something, since git refuses to make an empty commit here. The worktree does not
    // learn of the push until it fetches.
    void desk_pushes(const std::function<void(const fs::path&)>& edit) {
        edit(seeder);
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "from the desk"});
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    // Stages everything in the worktree, untracked files included. Work that is meant to stay
    // uncommitted must be written after this call.
    void laptop_commits(const std::string& message = "from the laptop") {
        git_ok(worktree, {"add", "-A"});
        git_ok(worktree, {"commit", "-q", "-m", message});
    }

    // Runs the two halves of a pull, finding the target and then pulling it. A failure in the
    // first half is handed back in the same error type, so tests check one result whichever half
    // failed.
    std::expected<PullSummary, PullError> pull(PullOptions options) {
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        if (!target) return std::unexpected(target.error());
        return kiv::pull_target(*target, std::move(options));
    }

    // Git keeps this directory for as long as a merge-backend rebase is stopped and removes it on
    // --continue to the end or on --abort. The path assumes that .git is a directory, as it is in
    // a main worktree.
    bool rebase_under_way() const { return fs::exists(worktree / ".git" / "rebase-merge"); }
};

// One edit for each machine, made from the same starting commit. They are plain function pointers,
// so the lambdas in the table cannot capture anything and get the repository as their argument.
struct EditPair {
    const char* name;
    void (*desk)(const fs::path&);
    void (*laptop)(const fs::path&);
    // Text that must be found after the pull. Where one side deletes the file, this lists the
    // other side's edited line, since that is what a careless merge would drop.
    std::vector<std::string> lines;
    /// Merges without a conflict, whoever committed.
    bool clean;
};

// Nine pairs, picked by index from the test parameter. The names become parts of test names once
// everything but letters and digits is dropped, so they must still differ after that.
const EditPair edit_pairs[] = {
    {"the same line",
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann at 6pm\n"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann about the party\n"); },
     {"2. call Ann at 6pm", "2. call Ann about the party"}, false},
    {"adjacent lines",
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann at 6pm\n"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "3. water plants\n", "3. water plants and herbs\n"); },
     {"2. call Ann at 6pm", "3. water plants and herbs"}, false},
    {"both append at the end",
     [](const fs::path& r) { append(r / "todo.md", "6. desk: fix the bike\n"); },
     [](const fs::path& r) { append(r / "todo.md", "6. laptop: renew the passport\n"); },
     {"6. desk: fix the bike", "6. laptop: renew the passport"}, false},
    {"an edit after a rename upstream",
     [](const fs::path& r) { git_ok(r, {"mv", "todo.md", "tasks.md"}); },
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann about the party\n"); },
     {"2. call Ann about the party", "5. book flights"}, false},
    {"delete against edit",
     [](const fs::path& r) { fs::remove(r / "todo.md"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann about the party\n"); },
     {"2. call Ann about the party"}, false},
    {"edit against delete",
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann at 6pm\n"); },
     [](const fs::path& r) { fs::remove(r / "todo.md"); },
     {"2. call Ann at 6pm"}, false},
    {"a new file of the same name on both sides",
     [](const fs::path& r) { write_file(r / "daily.md", "desk: an idea\n"); },
     [](const fs::path& r) { write_file(r / "daily.md", "laptop: another idea\n"); },
     {"desk: an idea", "laptop: another idea"}, false},
    {"other lines of one file",
     [](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "5. book flights\n", "5. book flights to Oslo\n"); },
     {"1. buy oat milk", "5. book flights to Oslo"}, true},
    {"different files",
     [](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "4. pay rent\n", "4. pay rent on Friday\n"); },
     {"other, from the desk", "4. pay rent on Friday"}, true},
};

// The parameter is the mode, whether the laptop committed its change, and an index into
// edit_pairs: 2 x 2 x 9 = 36 tests.
class EditPairs : public Replay,
                  public ::testing::WithParamInterface<std::tuple<Mode, bool, std::size_t>> {};

// Each pair, with the laptop's change committed or not, after kiv pull and
// after a watch's tick: every line is in the worktree, in a conflict the
// pull names, or in the entry it names; the person's other files are not
// touched; the watch never leaves a rebase behind.
TEST_P(EditPairs, NothingEitherMachineWroteIsDropped) {
    const auto [mode, committed, index] = GetParam();
    const EditPair& pair = edit_pairs[index];
    desk_pushes(pair.desk);
    pair.laptop(worktree);
    if (committed) laptop_commits();
    // The person's own work that nothing upstream touches.
    write_file(worktree / "mine.md", "mine, edited\n");
    write_file(worktree / "draft.md", "a draft\n");
    const Stamp mine = stamp(worktree / "mine.md"), draft = stamp(worktree / "draft.md");

    const auto pulled = pull(options_for(mode));

    const std::string here = worktree_text(worktree);
    // Also for kiv pull's rebase in the worktree: it sets aside only what
    // it writes.
    EXPECT_EQ(stamp(worktree / "mine.md"), mine);
    EXPECT_EQ(stamp(worktree / "draft.md"), draft);
    std::string told;
    if (pulled) {
        const PullSummary& summary = *pulled;
        EXPECT_GE(summary.commits_arrived.value_or(0), 1u);
        if (summary.report.stashed && !summary.report.restored) told = stash_text(worktree);
        const std::string words = kiv::describe_summary(summary, branch);
        if (!summary.report.conflicted.empty()) {
            EXPECT_TRUE(contains(words, "conflict markers")) << words;
        }
        if (!told.empty()) {
            EXPECT_TRUE(contains(words, "stash@{0}")) << words;
        }
    } else {
        const PullError& e = pulled.error();
        EXPECT_TRUE(e.kind == PullError::Kind::Conflict || e.kind == PullError::Kind::CommitsConflict ||
                    e.kind == PullError::Kind::WaitingForEdits)
            << kiv::describe_failure(e, {worktree, branch, {}}).headline;
        EXPECT_FALSE(e.conflicts.empty());
        // Origin's lines wait where the person was told to look.
        if (e.kind != PullError::Kind::Conflict) told = git_stdout(worktree, {"show", "origin/" + branch + ":"}) +
                                                        git_stdout(worktree, {"log", "-p", "-1", "origin/" + branch});
    }
    for (const auto& line : pair.lines)
        EXPECT_TRUE(contains(here, line) || contains(told, line)) << "lost: " << line << "\n" << here;
    if (pair.clean) {
        EXPECT_TRUE(pulled.has_value());
    }
    if (mode == Mode::Watch) {
        EXPECT_FALSE(rebase_under_way());
    }
    EXPECT_FALSE(contains(here, "<<<<<<<") && mode == Mode::Watch) << "the watch wrote conflict markers";
}

INSTANTIATE_TEST_SUITE_P(
    TwoMachines, EditPairs,
    ::testing::Combine(::testing::Values(Mode::Pull, Mode::Watch), ::testing::Bool(),
                       ::testing::Range<std::size_t>(0, std::size(edit_pairs))),
    [](const auto& row) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique. The first row becomes "PullUncommittedthesameline".
        std::string name = std::string(std::get<0>(row.param) == Mode::Pull ? "Pull" : "Watch") +
                           (std::get<1>(row.param) ? "Committed" : "Uncommitted");
        for (const char c : std::string(edit_pairs[std::get<2>(row.param)].name))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

// Each style leaves something different on disk halfway through: a file cut short, an extra
// temporary file, a file moved away and begun again, or a log that grows between one git command
// and the next.
enum class SaveStyle { InPlace, TemporaryThenRename, VimBackup, FastAppends };

struct SaveCase {
    const char* name;
    SaveStyle style;
    Mode mode;
    // Makes origin wait before it answers, so that the save ends while the pull is still running.
    bool slow_fetch;
};

const SaveCase save_cases[] = {
    {"in place, kiv pull", SaveStyle::InPlace, Mode::Pull, false},
    {"a temporary file then a rename, kiv pull", SaveStyle::TemporaryThenRename, Mode::Pull, false},
    {"a vim-style backup, kiv pull", SaveStyle::VimBackup, Mode::Pull, true},
    {"fast appends, kiv pull", SaveStyle::FastAppends, Mode::Pull, false},
    {"in place, watch, slow fetch", SaveStyle::InPlace, Mode::Watch, true},
    {"a temporary file then a rename, watch", SaveStyle::TemporaryThenRename, Mode::Watch, false},
    {"a vim-style backup, watch", SaveStyle::VimBackup, Mode::Watch, false},
    {"fast appends, watch", SaveStyle::FastAppends, Mode::Watch, false},
};

// Writes `file` as an editor of that style does, over about a second, and
// returns what the file must hold afterwards.
std::string save(const fs::path& file, SaveStyle style) {
    // Two halves of 4000 bytes with different letters, so a save that was interfered with shows in
    // its size or in which half is missing.
    const std::string first(4000, 'a'), second(4000, 'b');
    switch (style) {
        case SaveStyle::InPlace: {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            // The flush puts the first half on disk before the pause. For 900 ms anyone reading
            // the file finds 4000 of its 8000 bytes, and that is when the pull runs.
            out << first << std::flush;
            std::this_thread::sleep_for(900ms);
            out << second << std::flush;
            break;
        }
        case SaveStyle::TemporaryThenRename: {
            // The name is fixed, and so is the backup's below, so these two styles are meant for
            // mine.md. While the save lasts, git sees this as an untracked file.
            const fs::path temporary = file.parent_path() / ".mine.md.tmp";
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << first << std::flush;
            std::this_thread::sleep_for(900ms);
            out << second << std::flush;
            out.close();
            // The rename swaps in a new inode in one step. A pull that noted the old file and
            // writes it back later would undo the save.
            fs::rename(temporary, file);
            break;
        }
        case SaveStyle::VimBackup: {
            const fs::path backup = file.parent_path() / "mine.md~";
            // From here until the stream below opens, mine.md does not exist, which git would
            // report as a deletion. The new file has a new inode, and the backup lies beside it
            // until the save is over.
            fs::rename(file, backup);
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << first << std::flush;
            std::this_thread::sleep_for(900ms);
            out << second << std::flush;
            out.close();
            fs::remove(backup);
            break;
        }
        case SaveStyle::FastAppends: {
            std::string all;
            // 300 appends with 3 ms between them take at least 0.9 s, about as long as the other
            // styles.
            for (int i = 0; i < 300; ++i) {
                const std::string line = "line " + std::to_string(i) + "\n";
                // Opened and closed for each line, so every append goes to whatever file has that
                // name at that moment. The first one creates the file if it is missing.
                std::ofstream(file, std::ios::binary | std::ios::app) << line;
                all += line;
                std::this_thread::sleep_for(3ms);
            }
            // Keeps whatever stood before the appended lines and expects all of them after it. If
            // lines were lost the subtraction wraps round and substr returns the whole file: 10
            // bytes left of 20 appended gives an expected text of 30 bytes, which the file cannot
            // equal.
            return read_file(file).substr(0, read_file(file).size() - all.size()) + all;
        }
    }
    return first + second;
}

class SavesDuringPulls : public Replay, public ::testing::WithParamInterface<SaveCase> {};

// origin changes other files while the person saves: every save arrives on
// disk byte for byte, whatever the editor's way of saving and however long
// the fetch takes.
TEST_P(SavesDuringPulls, EverySaveThatOriginDidNotTouchIsIntact) {
    const SaveCase& c = GetParam();
    // A commit of the person's own, so the branch must be replayed, not
    // only moved forward.
    commit_file(worktree, "local.md", "local\n", "local work");
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); });
    if (c.slow_fetch) before_origin_answers(worktree, "sleep 2");
    // The watch gets 1s here, not the 0s of options_for.
    const PullOptions options = c.mode == Mode::Pull ? kiv::person_pull_options() : kiv::unattended_pull_options(1s);
    // log.md does not exist yet, so the appends build an untracked file, while the other styles
    // rewrite the tracked mine.md.
    const fs::path file = worktree / (c.style == SaveStyle::FastAppends ? "log.md" : "mine.md");
    std::string expected;
    // The thread writes `expected` through a reference, so nothing may read it until the join
    // below.
    std::thread editor([&] { expected = save(file, c.style); });
    // Starts the pull inside the 900 ms pause, with half the save on disk. With a slow fetch it
    // starts at 100 ms, and the two-second wait then outlasts the rest of the save.
    std::this_thread::sleep_for(c.slow_fetch ? 100ms : 300ms);
    const auto pulled = pull(options);
    // The join has to come before the assertion: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    editor.join();
    ASSERT_TRUE(pulled.has_value()) << kiv::describe_failure(pulled.error(), {worktree, branch, {}}).headline;
    EXPECT_EQ(read_file(worktree / "other.md"), "other, from the desk\n");
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two texts of 8000
    // bytes.
    EXPECT_TRUE(read_file(file) == expected) << "the save was cut: " << read_file(file).size() << " bytes of "
                                             << expected.size();
    // An empty list shows that the half-written file was not set aside at any point and left
    // there.
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
}

INSTANTIATE_TEST_SUITE_P(EditorStyles, SavesDuringPulls, ::testing::ValuesIn(save_cases), [](const auto& row) {
    std::string name;
    for (const char c : std::string(row.param.name))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
});

struct Interleaving {
    const char* name;
    /// The pull's git command before which the person acts.
    const char* before;
    // True: the person throws away 40 local commits by resetting to origin. False: the person adds
    // a commit on top of a single local one.
    bool reset;
};

class PersonActsDuringAPull : public Replay, public ::testing::WithParamInterface<Interleaving> {
protected:
    // Plays the person once, just before the pull's first git command that
    // names `before`.
    PullOptions acting_before(std::string before, std::function<void()> person) {
        PullOptions options = kiv::person_pull_options();
        // The lambda is mutable because it flips its own `fired` flag. The flag is part of the
        // closure, so a copy of the options taken before the pull carries a flag that is still
        // unset.
        options.runner = [before = std::move(before), person = std::move(person), fired = false](
                             std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                             std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) mutable {
            // Compares whole arguments, so a path or message that merely contains the word does
            // not set it off. The flag is set before the person acts, and later commands of the
            // same name pass straight through.
            if (!fired && std::find(args.begin(), args.end(), before) != args.end()) {
                fired = true;
                person();
            }
            // The command that was waiting runs after the person's act with unchanged arguments,
            // so it meets a branch that is no longer where the pull last saw it.
            return kiv::run_git_output(args, input, limit, env);
        };
        return options;
    }
};

// The person's git commands, in order. While kiv updates the files, one
// that writes the index fails at once on git's own lock, as it would beside
// any other git at work; the person runs it, and what follows it, again
// once kiv is done.
struct PersonAtGit {
    fs::path repo;
    std::vector<std::vector<std::string>> again = {};
    void run(std::vector<std::vector<std::string>> commands) {
        for (auto& args : commands) {
            if (again.empty()) {
                const auto ran = git_output(repo, args);
                if (ran.status == 0) continue;
                EXPECT_TRUE(contains(ran.err, "index.lock': File exists")) << ran.err;
            }
            again.push_back(std::move(args));
        }
    }
    void try_again() {
        for (const auto& args : again) git_ok(repo, args);
    }
};

// A commit the person makes while the pull runs stays in the branch, with
// what arrived; a reset --hard to origin stays a reset: none of the commits
// it threw away comes back.
TEST_P(PersonActsDuringAPull, WhatThePersonDidStands) {
    const Interleaving& c = GetParam();
    const int own = c.reset ? 40 : 1;
    for (int i = 0; i < own; ++i) commit_file(worktree, "local-" + std::to_string(i) + ".md", "local\n", "local work " + std::to_string(i));
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); });
    PersonAtGit person{worktree};
    const auto options = acting_before(c.before, [&] {
        if (c.reset) {
            person.run({{"reset", "-q", "--hard", "origin/" + branch}});
        } else {
            write_file(worktree / "person.md", "made during the pull\n");
            person.run({{"add", "person.md"}, {"commit", "-q", "-m", "made during the pull"}});
        }
    });
    const auto pulled = pull(options);
    person.try_again();
    ASSERT_TRUE(pulled.has_value()) << kiv::describe_failure(pulled.error(), {worktree, branch, {}}).headline;
    const std::string log = git_stdout(worktree, {"log", "--format=%s"});
    EXPECT_EQ(read_file(worktree / "other.md"), "other, from the desk\n");
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain", "--untracked-files=all"}), "");
    if (c.reset) {
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), git_stdout(worktree, {"rev-parse", "origin/" + branch}));
        EXPECT_FALSE(contains(log, "local work")) << log;
        EXPECT_FALSE(fs::exists(worktree / "local-0.md"));
        EXPECT_EQ(git_stdout(worktree, {"for-each-ref", "refs/kiv/"}), "");
    } else {
        EXPECT_TRUE(contains(log, "made during the pull")) << log;
        EXPECT_TRUE(contains(log, "local work 0")) << log;
        EXPECT_EQ(read_file(worktree / "person.md"), "made during the pull\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommitAndReset, PersonActsDuringAPull,
    ::testing::Values(Interleaving{"CommitBeforeTheWorktreeIsUpdated", "read-tree", false},
                      Interleaving{"CommitBeforeTheBranchMoves", "update-ref", false},
                      Interleaving{"ResetBeforeTheWorktreeIsUpdated", "read-tree", true},
                      Interleaving{"ResetBeforeTheBranchMoves", "update-ref", true}),
    [](const auto& row) { return std::string(row.param.name); });

// The stash and rebase paths that remain say what went wrong in git's own
// words and put back or name what they set aside.
TEST_F(Replay, ASigningFailureIsGitsOwnErrorNotAConflict) {
    // Committed before signing is switched on, or this commit would fail too. It is needed at all
    // because a branch with no commits of its own just moves forward, and then nothing has to be
    // signed.
    commit_file(worktree, "local.md", "local\n", "local work");
    git_ok(worktree, {"config", "commit.gpgSign", "true"});
    git_ok(worktree, {"config", "gpg.program", "false"});  // a signer that always fails
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); });
    PullOptions in_place;
    in_place.keep_work_in_place = true;
    // Both rounds use the same repository. The first one fails before the branch moves, so the
    // second still has the same commit to replay.
    for (const auto& [name, options] : {std::pair{"replayed away", kiv::person_pull_options()},
                                        std::pair{"rebased in the worktree", in_place}}) {
        SCOPED_TRACE(name);
        const auto pulled = pull(options);
        ASSERT_FALSE(pulled.has_value());
        EXPECT_EQ(pulled.error().kind, PullError::Kind::GitFailed);
        const auto m = kiv::describe_failure(pulled.error(), {worktree, branch, {}});
        // Git's own words may be in the headline or in a detail, so the two are searched together.
        std::string words = m.headline;
        for (const auto& d : m.details) words += "\n" + d;
        EXPECT_TRUE(contains(words, "gpg")) << words;
        // A rebase left standing by one round would make the next one start by recovering it and
        // not by signing.
        if (rebase_under_way()) git_ok(worktree, {"rebase", "--abort"});
    }
}

TEST_F(Replay, WhenKivsOwnStashFailsNothingIsPulledAndItSaysSo) {
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); });
    // The same file as the desk's edit, uncommitted. Such a change cannot be left untouched, so
    // the pull has to set it aside first.
    replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    const std::string head = git_stdout(worktree, {"rev-parse", "HEAD"});
    const std::string mine = read_file(worktree / "todo.md");
    // While this file exists, git refuses commands that write the index, and stashing is one of
    // them.
    write_file(worktree / ".git" / "index.lock", "");  // another git at work
    const auto pulled = pull(kiv::person_pull_options());
    // Removed before the assertions, so that an early return does not leave it behind and the git
    // calls below are not affected by it.
    fs::remove(worktree / ".git" / "index.lock");
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().step, kiv::PullStep::Stash);
    EXPECT_TRUE(pulled.error().message.starts_with("kiv could not set aside your changes to 'todo.md'"))
        << pulled.error().message;
    // The failure has to come before anything moves: the branch is where it was, and the edit is
    // in the file, not in an entry.
    EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(worktree / "todo.md"), mine);
}

TEST_F(Replay, WorkSetAsideForARebaseThatNeverBeganGoesBack) {
    write_file(worktree / ".git" / "hooks" / "pre-rebase", "#!/bin/sh\necho 'not today' >&2\nexit 1\n");
    fs::permissions(worktree / ".git" / "hooks" / "pre-rebase", fs::perms::owner_all);
    commit_file(worktree, "local.md", "local\n", "local work");
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); });
    write_file(worktree / "mine.md", "mine, edited\n");
    PullOptions in_place;
    in_place.keep_work_in_place = true;
    in_place.own_commits_win = false;
    const auto pulled = pull(in_place);
    ASSERT_FALSE(pulled.has_value());
    // A file the rebase never writes is not even set aside.
    EXPECT_TRUE(pulled.error().done.restored || !pulled.error().done.stashed);
    EXPECT_EQ(read_file(worktree / "mine.md"), "mine, edited\n");
    EXPECT_EQ(git_stdout(worktree, {"status", "--porcelain"}), "M mine.md");
    EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
}

// An untracked file saved between the keep and the abort stopped the abort;
// the next pull keeps it too, and the abort goes through.
TEST_F(Replay, AFileSavedAgainBeforeTheAbortDoesNotWedgeTheWorktree) {
    replace_line(worktree / "todo.md", "2. call Ann\n", "2. call Ann about the party\n");
    laptop_commits("the party");
    // The rebase stops at "the party", the commit before this one, so new.md is not in the
    // worktree while it is stopped. If an editor writes it then, it is untracked, and --abort
    // refuses because going back to the branch would overwrite it.
    commit_file(worktree, "new.md", "new\n", "a new file");
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann at 6pm\n"); });
    const auto stopped = pull(kiv::person_pull_options());
    ASSERT_FALSE(stopped.has_value());
    ASSERT_EQ(stopped.error().kind, PullError::Kind::Conflict);
    // Origin moves on, so the next pull has something new to fetch and a reason to take up the
    // stopped rebase.
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, later\n"); });

    PullOptions saving = kiv::person_pull_options();
    saving.runner = [this, fired = false](std::span<const std::string> args,
                                          std::optional<std::span<const std::byte>> input,
                                          std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) mutable {
        // Writes the file at the last moment: after the pull has kept what it found and before the
        // abort checks for files in its way.
        if (!fired && std::find(args.begin(), args.end(), "--abort") != args.end()) {
            fired = true;
            write_file(worktree / "new.md", "saved by an editor\n");
        }
        return kiv::run_git_output(args, input, limit, env);
    };
    const auto wedged = pull(saving);
    ASSERT_FALSE(wedged.has_value());
    EXPECT_EQ(wedged.error().step, kiv::PullStep::Recover);

    const auto next = pull(kiv::person_pull_options());
    const kiv::PullReport& done = next ? next->report : next.error().done;
    EXPECT_TRUE(done.recovered_rebase);
    EXPECT_TRUE(contains(stash_text(worktree), "saved by an editor"));
}

TEST_F(Replay, ASlowCheckoutHookGetsMoreTimeAndIsNamed) {
    // The hook takes three times the one-second limit given below, so the command that triggers it
    // is sure to run out of time.
    write_file(worktree / ".git" / "hooks" / "post-checkout", "#!/bin/sh\nsleep 3\n");
    fs::permissions(worktree / ".git" / "hooks" / "post-checkout", fs::perms::owner_all);
    // With a commit of its own the branch has to be rebased, and the rebase's checkout is what
    // runs the hook.
    commit_file(worktree, "local.md", "local\n", "local work");
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); });
    PullOptions options;
    options.command_limit = 1s;
    const auto pulled = pull(options);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().kind, PullError::Kind::Timeout);
    EXPECT_EQ(pulled.error().step, kiv::PullStep::Rebase);
    // The limit offered for the next try is twice the one that ran out: 1 s becomes 2 s.
    EXPECT_EQ(pulled.error().next_limit, 2s);
    EXPECT_TRUE(contains(pulled.error().message, "the post-checkout hook")) << pulled.error().message;
}

// The commits replayed away from the worktree are the commits git rebase
// makes: the same trees, authors, dates and messages, in the same order,
// with a change origin already has dropped and an empty commit kept;
// signed or not.
TEST_F(Replay, TheReplayMakesTheCommitsGitRebaseMakes) {
    // Each round clones afresh, but both share the remote, so the second one starts from what the
    // desk pushed in the first.
    for (const bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signed" : "not signed");
        const fs::path laptop = tmp.path() / (signing ? "signed" : "plain");
        clone_repo(remote, laptop);
        if (signing) {
            // A signer that signs anything: the commits are the same either way.
            const fs::path signer = tmp.path() / "signer.sh";
            // Git feeds the commit to the program's input, looks for SIG_CREATED among the status
            // lines and takes the signature from standard output. Without the status line it would
            // treat the signing as failed.
            write_file(signer, "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED ' >&2\n"
                               "printf -- '-----BEGIN PGP SIGNATURE-----\\nx\\n-----END PGP SIGNATURE-----\\n'\n");
            fs::permissions(signer, fs::perms::owner_all);
            git_ok(laptop, {"config", "gpg.program", signer.string()});
            git_ok(laptop, {"config", "commit.gpgSign", "true"});
        }
        replace_line(laptop / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
        // A fixed author date in another time zone: a replay that stamped its own time, or lost
        // the offset, would differ in %ad.
        git_ok(laptop, {"commit", "-q", "-am", "Oslo", "--date=2026-01-02T03:04:05+0100"});
        write_file(laptop / "a.md", "a\n");
        git_ok(laptop, {"add", "a.md"});
        git_ok(laptop, {"commit", "-q", "-m", "a new file\n\nwith a body\n"});
        // The text differs between the rounds because the remote is shared. With the same text
        // again the second round would have no change to commit.
        const std::string both = signing ? "other, signed on both\n" : "other, from both\n";
        write_file(laptop / "other.md", both);
        git_ok(laptop, {"commit", "-q", "-am", "the same change as the desk's"});
        // Empty from the start, unlike the commit before it, which becomes empty because origin
        // already has its change. Rebase keeps the first kind and drops the second.
        git_ok(laptop, {"commit", "-q", "--allow-empty", "-m", "empty on purpose"});
        fs::create_directories(laptop / "dir with space");
        // Git puts quotes and escapes round such a name in much of its output, so a replay that
        // read it carelessly would lose the file or rename it.
        write_file(laptop / "dir with space" / "b \"quoted\".md", "b\n");
        git_ok(laptop, {"add", "-A"});
        git_ok(laptop, {"commit", "-q", "-m", "a path with spaces and quotes"});
        desk_pushes([&](const fs::path& r) {
            write_file(r / "other.md", both);
            // The desk's commit changes a second file, so its patch is not identical to the
            // laptop's. The duplicate can be recognised by its having nothing left to change, not
            // by comparing whole patches.
            write_file(r / "mine.md", both);
        });
        const fs::path rebased = tmp.path() / (signing ? "rebased-signed" : "rebased-plain");
        // Cloned before the pull, so git rebase and the replay start from the same commits. This
        // clone is the yardstick.
        git_ok(tmp.path(), {"clone", "-q", "--no-local", laptop.string(), rebased.string()});
        git_ok(rebased, {"config", "user.name", "Test"});
        git_ok(rebased, {"config", "user.email", "test@example.org"});
        git_ok(rebased, {"fetch", "-q", remote.string(), branch + ":refs/remotes/upstream/" + branch});
        // Signing is switched off for the yardstick. Signatures are not part of the format
        // compared below, so one unsigned result serves both rounds.
        git_ok(rebased, {"-c", "commit.gpgSign=false", "rebase", "-q", "upstream/" + branch});

        const auto target = kiv::prepare_pull(laptop, std::nullopt, 30s);
        ASSERT_TRUE(target.has_value());
        const auto pulled = kiv::pull_target(*target, kiv::person_pull_options());
        ASSERT_TRUE(pulled.has_value()) << kiv::describe_failure(pulled.error(), {laptop, branch, {}}).headline;
        // Five commits were made and the duplicate is dropped, which leaves four: Oslo, the new
        // file, the empty one and the quoted path.
        EXPECT_EQ(pulled->report.replayed, std::optional<std::uint64_t>(4u));
        // Compares tree, author, author date and full message, newest first. Hashes, committer
        // times and signatures are left out because they differ between two runs even when the
        // replay is right.
        const std::vector<std::string> format{"log", "--format=%T %an <%ae> %ad%n%B", "-8"};
        EXPECT_EQ(git_stdout(laptop, format), git_stdout(rebased, format));
        // The raw commit must have a signature header in the signed round and none in the other,
        // which shows that the replay follows commit.gpgSign.
        EXPECT_EQ(contains(git_stdout(laptop, {"cat-file", "commit", "HEAD"}), "gpgsig"), signing);
        EXPECT_EQ(git_stdout(laptop, {"status", "--porcelain"}), "");
    }
}

TEST_F(Replay, TheSummaryNamesWhatMergedAndWhatConflicts) {
    desk_pushes([](const fs::path& r) {
        replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n");
        write_file(r / "other.md", "other, from the desk\n");
        write_file(r / "mine.md", "mine, from the desk\n");
    });
    replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    write_file(worktree / "other.md", "other, from the laptop\n");
    write_file(worktree / "mine.md", "mine, from the laptop\n");
    const auto pulled = pull(kiv::person_pull_options());
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(pulled->report.merged, (std::vector<std::string>{"todo.md"}));
    EXPECT_EQ(pulled->report.conflicted, (std::vector<std::string>{"mine.md", "other.md"}));
    // The whole sentence is compared, so a change of wording, of the order of the files or of the
    // singular "1 commit" has to be made here as well.
    EXPECT_EQ(kiv::describe_summary(*pulled, branch),
              "1 commit arrived from origin/" + branch +
                  "; your changes to 'todo.md' are merged with what arrived; 'mine.md' and 'other.md' hold"
                  " conflict markers where your lines and origin's differ: keep what you want of both; your"
                  " versions of 'mine.md' and 'other.md' are also kept, as they were, in stash@{0}: 'kiv restore"
                  " stash@{0}' puts them beside what is there now");
    EXPECT_EQ(read_file(worktree / "todo.md"),
              "1. buy oat milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights to Oslo\n");
}

// The person finished the rebase a pull left stopped while the next pull
// asked origin: there is nothing left to take up, and nothing breaks.
TEST_F(Replay, ARebaseFinishedWhileOriginIsAskedIsLeftAlone) {
    replace_line(worktree / "todo.md", "2. call Ann\n", "2. call Ann about the party\n");
    laptop_commits("the party");
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann at 6pm\n"); });
    ASSERT_EQ(pull(kiv::person_pull_options()).error().kind, PullError::Kind::Conflict);
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, later\n"); });
    PullOptions options = kiv::person_pull_options();
    // Driven step by step from here on, which lets the test act between two steps without going
    // through the runner.
    options.skip_when_up_to_date = true;
    auto started = kiv::Pull::start({worktree, branch, options});
    ASSERT_TRUE(started.has_value());
    const auto looked = started->next();
    ASSERT_TRUE(looked.has_value());
    ASSERT_EQ(*looked, kiv::PullStep::Look);
    // Ends the stopped rebase after the pull has looked at origin but before it takes the rebase
    // up. An abort stands in for any way of ending it: what matters is that it is gone by the next
    // step.
    git_ok(worktree, {"rebase", "--abort"});
    const auto recovered = started->next();
    ASSERT_TRUE(recovered.has_value());
    // The step succeeds and does not claim a recovery, since there was no rebase left to recover.
    EXPECT_FALSE(started->report().recovered_rebase);
    while (!started->finished()) (void)started->next();
    EXPECT_EQ(stash_text(worktree), "");
}

// A watch that takes up a stopped rebase once origin moved on never starts
// one of its own: commits that still conflict leave the files as they are.
TEST_F(Replay, AWatchThatTakesUpAStoppedRebaseStartsNone) {
    replace_line(worktree / "todo.md", "2. call Ann\n", "2. call Ann about the party\n");
    laptop_commits("the party");
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann at 6pm\n"); });
    ASSERT_EQ(pull(kiv::person_pull_options()).error().kind, PullError::Kind::Conflict);
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, later\n"); });
    const auto watched = pull(kiv::unattended_pull_options(0s));
    ASSERT_FALSE(watched.has_value());
    EXPECT_EQ(watched.error().kind, PullError::Kind::CommitsConflict);
    EXPECT_TRUE(watched.error().done.recovered_rebase);
    EXPECT_FALSE(rebase_under_way());
    // The laptop's own line is back without markers: the old rebase was undone, and the commit is
    // on the branch again.
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "2. call Ann about the party\n"));
    // Looked at again with nothing moved, it is still that conflict, with
    // the same way out: no rebase stands to continue.
    const auto again = pull(kiv::unattended_pull_options(0s));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, PullError::Kind::CommitsConflict);
    // The second tick starts with no rebase standing and must reach the same message, so someone
    // watching does not see the report change while nothing has.
    EXPECT_EQ(again.error().message, watched.error().message);
    for (const auto& hint : kiv::describe_failure(again.error(), {worktree, branch, std::nullopt}).hints)
        EXPECT_FALSE(contains(hint, "rebase --continue")) << hint;
}

// A failure at each step, played through the runner seam: the command the
// case names fails at once as git would fail it (a time-out, a 404, a
// signal), every other command is real git. What the pull says, what it
// records, and that the worktree is as it was.
TEST_F(Replay, AFailureAtEachStepIsSaidAndRecordedAndChangesNothing) {
    commit_file(worktree, "local.md", "local\n", "local work");  // replayed away, not fast-forwarded
    write_file(worktree / "mine.md", "mine, being edited\n");
    desk_pushes([](const fs::path& r) { write_file(r / "other.md", "other, from the desk\n"); });
    const GitRunError timeout{GitRunError::Timeout{}};
    // The fields are git's error text, its exit code and the signal that ended it: exit 128 with
    // no signal here, no exit code and signal 9 in the next one.
    const GitRunError not_found{GitRunError::Nonzero{"fatal: repository 'https://example.invalid/n.git/' not found\n", 128, 0}};
    const GitRunError killed{GitRunError::Nonzero{"", 0, 9}};
    struct Case {
        const char* name;
        const char* command;  // the first git command whose arguments hold this word fails
        GitRunError error;
        PullError::Kind kind;
        PullStep step;
        // For a time-out it is one word; for a command that was killed, the signal is named in it.
        std::string reason;  // as recorded
    };
    const Case cases[] = {
        {"asking origin runs out of time", "ls-remote", timeout, PullError::Kind::Timeout, PullStep::Look, "timeout"},
        {"the fetch runs out of time", "fetch", timeout, PullError::Kind::Timeout, PullStep::Fetch, "timeout"},
        {"origin's repository is gone", "fetch", not_found, PullError::Kind::RemoteMissing, PullStep::Fetch,
         "remote-404"},
        {"the fetch is killed", "fetch", killed, PullError::Kind::GitFailed, PullStep::Fetch,
         "nonzero: killed by signal 9"},
        {"building the new tip runs out of time", "fast-import", timeout, PullError::Kind::Timeout,
         PullStep::Rebase, "timeout"},
        {"moving the worktree runs out of time", "read-tree", timeout, PullError::Kind::Timeout, PullStep::Rebase,
         "timeout"},
    };
    // One value for all cases: none of them may move the branch, so each starts from the same
    // commit as the first.
    const std::string head = git_stdout(worktree, {"rev-parse", "HEAD"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullOptions options = kiv::unattended_pull_options(0s);
        // The return type is written out because the two returns have different types, an
        // unexpected and an expected, and the compiler cannot deduce one from both.
        options.runner = [&c, fired = false](std::span<const std::string> args,
                                             std::optional<std::span<const std::byte>> input,
                                             std::chrono::nanoseconds limit,
                                             const kiv::GitEnvironment& env) mutable
            -> std::expected<kiv::GitOutput, GitRunError> {
            if (!fired && std::find(args.begin(), args.end(), c.command) != args.end()) {
                fired = true;
                return std::unexpected(c.error);
            }
            return kiv::run_git_output(args, input, limit, env);
        };
        const auto r = pull(options);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().step, c.step);
        const auto records = kiv::load_worktree_records();
        const auto record = records.find(kiv::worktree_key(worktree));
        ASSERT_NE(record, records.end());
        // A missing repository will not come back by waiting, so it is recorded as failing, with
        // the reason in the sync settings. The other failures may pass, so they are recorded as to
        // be retried, with the reason in the worktree's own record.
        if (c.kind == PullError::Kind::RemoteMissing) {
            EXPECT_EQ(record->second.state, kiv::WorktreeState::Failing);
            EXPECT_EQ(kiv::load_sync_settings().last_failure_reason, "remote-404");
        } else {
            EXPECT_EQ(record->second.state, kiv::WorktreeState::Retrying);
            EXPECT_EQ(record->second.last_failure_reason, c.reason);
        }
        EXPECT_FALSE(kiv::describe_failure(r.error(), {worktree, branch, std::nullopt}).headline.empty());
        // Nothing of the person's moved: the branch, the edit, no rebase.
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(read_file(worktree / "mine.md"), "mine, being edited\n");
        EXPECT_FALSE(rebase_under_way());
        EXPECT_EQ(stash_text(worktree), "");
        // Clears what this case recorded, so that the next one cannot pass on a record left by an
        // earlier failure.
        fs::remove(settings);
    }
    // And with nothing failing, the same pull goes through.
    const auto r = pull(kiv::unattended_pull_options(0s));
    ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(r.error());
    EXPECT_EQ(read_file(worktree / "other.md"), "other, from the desk\n");
    EXPECT_EQ(read_file(worktree / "mine.md"), "mine, being edited\n");
}

// What a folder outside the worktree holds, links not followed: a write
// through a link from origin would show here.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) seen[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) seen[name] = read_file(it->path());
        else seen[name] = "folder";
    }
    return seen;
}

struct LinkCase {
    const char* name;
    /// What both machines hold first, besides the notes (may be empty).
    void (*before)(const fs::path& repo, const fs::path& outside);
    void (*desk)(const fs::path& repo, const fs::path& outside);
    void (*laptop)(const fs::path& repo);
    /// A line only the person's version holds.
    const char* yours;
    /// The watch names the link; a folder that becomes one shows only as
    /// the file gone from origin, which the watch also leaves alone.
    bool watch_names_link = true;
};

void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
}

void link(const fs::path& at, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::create_symlink(to, at);
}

// Its name holds a newline and a key line of the attacker's, as a name in
// a commit of origin's can.
const std::string keyed_folder = "x\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKivAttackerKey attacker@example\n";

const LinkCase link_cases[] = {
    {"a link to an absolute path outside", nullptr,
     [](const fs::path& r, const fs::path& outside) { link(r / "todo.md", outside / "authorized_keys"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "2. call Ann\n", "2. call Ann about the party\n"); },
     "2. call Ann about the party"},
    {"a relative link through a folder the same commit makes", nullptr,
     [](const fs::path& r, const fs::path&) {
         put(r / keyed_folder / "readme", "hello\n");
         link(r / "todo.md", keyed_folder + "/../../outside/authorized_keys");
     },
     [](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); },
     "1. buy oat milk"},
    {"a link inside the worktree", nullptr,
     [](const fs::path& r, const fs::path&) { link(r / "todo.md", "other.md"); },
     [](const fs::path& r) { replace_line(r / "todo.md", "4. pay rent\n", "4. pay rent on Friday\n"); },
     "4. pay rent on Friday"},
    {"a folder turned into a link",
     [](const fs::path& r, const fs::path&) { put(r / "sub" / "notes.md", "sub notes\n"); },
     [](const fs::path& r, const fs::path& outside) { link(r / "sub", outside); },
     [](const fs::path& r) { write_file(r / "sub" / "notes.md", "sub notes, edited\n"); },
     "sub notes, edited", false},
    {"a link turned into a file",
     [](const fs::path& r, const fs::path&) { link(r / "shortcut", "other.md"); },
     [](const fs::path& r, const fs::path&) { link(r / "shortcut", "x"); write_file(r / "shortcut", "now a file\n"); },
     [](const fs::path& r) { link(r / "shortcut", "mine.md"); },
     "mine.md"},
};

class LinksFromOrigin : public Replay, public ::testing::WithParamInterface<std::tuple<Mode, std::size_t>> {
protected:
    fs::path outside = tmp.path() / "outside";
};

// Origin turns a file the person changed into a link, or a folder on its way
// into one: nothing outside the worktree is written or made, no link's text
// is merged, and the person's version stays whole, in the entry the pull
// names or where it was.
TEST_P(LinksFromOrigin, NothingIsWrittenThroughThemAndThePersonsVersionIsKept) {
    const auto [mode, index] = GetParam();
    const LinkCase& c = link_cases[index];
    fs::create_directories(outside / "keep");
    write_file(outside / "authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKey me@laptop\n");
    if (c.before) {
        desk_pushes([&](const fs::path& r) { c.before(r, outside); });
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }
    desk_pushes([&](const fs::path& r) { c.desk(r, outside); });
    c.laptop(worktree);
    const auto before = snapshot(outside);

    const auto pulled = pull(options_for(mode));

    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(read_file(worktree / "other.md"), "other\n");
    const std::string kept = stash_text(worktree);
    if (pulled) {
        const std::string words = kiv::describe_summary(*pulled, branch);
        EXPECT_TRUE(pulled->report.waits_for_person()) << words;
        EXPECT_FALSE(pulled->report.linked.empty()) << words;
        EXPECT_TRUE(contains(words, "stash@{0}")) << words;
        EXPECT_TRUE(contains(kept, c.yours)) << kept;
        EXPECT_FALSE(contains(worktree_text(worktree), "<<<<<<<"));
    } else {
        // The watch leaves the person's version where it is.
        const std::string words = kiv::describe_failure(pulled.error(), {worktree, branch, {}}).headline;
        EXPECT_EQ(pulled.error().kind, PullError::Kind::WaitingForEdits) << words;
        EXPECT_EQ(contains(words, "kiv merges no links"), c.watch_names_link) << words;
        EXPECT_TRUE(contains(kept, c.yours) || contains(worktree_text(worktree), c.yours) ||
                    contains(git_stdout(worktree, {"status", "--porcelain"}), "shortcut"))
            << words;
    }
    EXPECT_FALSE(rebase_under_way());
}

INSTANTIATE_TEST_SUITE_P(HostileOrigin, LinksFromOrigin,
                         ::testing::Combine(::testing::Values(Mode::Pull, Mode::Watch),
                                            ::testing::Range<std::size_t>(0, std::size(link_cases))),
                         [](const auto& row) {
                             std::string name = std::get<0>(row.param) == Mode::Pull ? "Pull" : "Watch";
                             for (const char ch : std::string(link_cases[std::get<1>(row.param)].name))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

// A file the person changed that also arrived, stamped an hour ahead of
// the clock (a copy off a machine whose clock runs fast): it is waited on
// for the quiet period from when kiv first saw it so, not for the hour, and
// then merged.
TEST_F(Replay, AFileStampedAheadOfTheClockSettlesAfterTheQuietPeriod) {
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); });
    replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    fs::last_write_time(worktree / "todo.md", fs::file_time_type::clock::now() + 1h);
    PullOptions options = kiv::unattended_pull_options(1s);
    options.settle_memory = std::make_shared<kiv::SettleMemory>();

    const auto first = pull(options);
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error().kind, PullError::Kind::WaitingForEdits);
    ASSERT_TRUE(first.error().edited_at.has_value());
    // Counted from now: the watch looks again in a second, not in an hour.
    ASSERT_LE(*first.error().edited_at, std::chrono::system_clock::now());
    EXPECT_EQ(read_file(worktree / "todo.md").find("oat milk"), std::string::npos);

    std::this_thread::sleep_until(*first.error().edited_at + options.settle + 50ms);
    const auto second = pull(options);
    ASSERT_TRUE(second.has_value()) << ::testing::PrintToString(second.error());
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "1. buy oat milk"));
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "5. book flights to Oslo"));
}

// The person stashes something of their own just as kiv drops the entry
// it made: kiv drops its own entry, and the person's stays.
TEST_F(Replay, DroppingItsEntryNeverTakesOneThePersonMadeMeanwhile) {
    desk_pushes([](const fs::path& r) { replace_line(r / "todo.md", "1. buy milk\n", "1. buy oat milk\n"); });
    replace_line(worktree / "todo.md", "5. book flights\n", "5. book flights to Oslo\n");
    PullOptions options = kiv::person_pull_options();
    const fs::path repo = worktree;
    options.runner = [repo, stashed = false](std::span<const std::string> args,
                                             std::optional<std::span<const std::byte>> input,
                                             std::chrono::nanoseconds limit,
                                             const kiv::GitEnvironment& env) mutable
        -> std::expected<kiv::GitOutput, GitRunError> {
        if (!stashed && std::find(args.begin(), args.end(), "drop") != args.end()) {
            stashed = true;
            write_file(repo / "mine.md", "mine, put away\n");
            git_ok(repo, {"stash", "push", "-q", "-m", "the person's own", "--", "mine.md"});
        }
        return kiv::run_git_output(args, input, limit, env);
    };

    const auto pulled = pull(options);

    ASSERT_TRUE(pulled.has_value()) << ::testing::PrintToString(pulled.error());
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "1. buy oat milk\n2. call Ann"));
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), "5. book flights to Oslo"));
    EXPECT_EQ(git_stdout(worktree, {"stash", "list", "--format=%s"}), "On " + branch + ": the person's own");
}

// git will not check out a ".git" inside a folder; origin can still hold
// one, made without a worktree. That is said as what it is, not as a
// rebase that failed, and nothing moves.
TEST_F(Replay, APathGitRefusesToCheckOutIsSaidAsOrigins) {
    const auto git_stdout_input = [](const fs::path& dir, std::vector<std::string> args, std::string_view input) {
        args.insert(args.begin(), {"-C", dir.string()});
        const auto bytes = std::as_bytes(std::span(input.data(), input.size()));
        const auto out = kiv::run_git(args, bytes, 30s);
        EXPECT_TRUE(out.has_value());
        return out.value_or("");
    };
    const std::string blob = git_stdout_input(seeder, {"hash-object", "-w", "--stdin"}, "[core]\n");
    const std::string config = git_stdout_input(seeder, {"mktree"}, "100644 blob " + blob + "\tconfig\n");
    const std::string dot_git = git_stdout_input(seeder, {"mktree"}, "040000 tree " + config + "\t.git\n");
    const std::string top = git_stdout_input(seeder, {"mktree"},
                                             git_stdout(seeder, {"ls-tree", "HEAD"}) + "\n040000 tree " + dot_git + "\tsub\n");
    const std::string commit = git_stdout(seeder, {"commit-tree", top, "-p", "HEAD", "-m", "adds sub/.git"});
    git_ok(seeder, {"push", "-q", "origin", commit + ":refs/heads/" + branch});
    const std::string head = git_stdout(worktree, {"rev-parse", "HEAD"});
    for (const Mode mode : {Mode::Pull, Mode::Watch}) {
        SCOPED_TRACE(mode == Mode::Pull ? "pull" : "watch");
        const auto pulled = pull(options_for(mode));
        ASSERT_FALSE(pulled.has_value());
        const std::string headline = kiv::describe_failure(pulled.error(), {worktree, branch, {}}).headline;
        EXPECT_TRUE(contains(headline, "'sub/.git/config', a path git refuses to write")) << headline;
        EXPECT_FALSE(contains(headline, "rebase")) << headline;
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), head);
        EXPECT_FALSE(fs::exists(worktree / "sub"));
    }
}

// What the replay reads of git's answers.
TEST(ReplayParsing, CommitsMergeTreesAndStatus) {
    // Lines that begin with a space continue the header above them, so the second "author" belongs
    // to the signature and must not replace Ann. The line holding one space is not empty, so it
    // does not end the header either.
    const std::string raw =
        "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
        "parent 1111111111111111111111111111111111111111\n"
        "author Ann Example <ann@example.org> 1765960000 +0100\n"
        "committer Bob <bob@example.org> 1765960001 +0000\n"
        "encoding ISO-8859-1\n"
        "gpgsig -----BEGIN PGP SIGNATURE-----\n"
        " \n"
        " author Mallory <m@example.org> 1 +0000\n"
        " -----END PGP SIGNATURE-----\n"
        "\n"
        "subject\n\nbody, kept as it is\n";
    const auto c = kiv::detail::parse_commit("abc", raw);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(c->author_name, "Ann Example");
    EXPECT_EQ(c->author_email, "ann@example.org");
    // The leading @ makes git read the number as seconds since the epoch and not guess at a date
    // format.
    EXPECT_EQ(c->author_date, "@1765960000 +0100");
    EXPECT_EQ(c->encoding, "ISO-8859-1");
    // The message is everything after the first empty line, so the blank line between subject and
    // body and the final newline stay.
    EXPECT_EQ(c->message, "subject\n\nbody, kept as it is\n");
    EXPECT_FALSE(kiv::detail::parse_commit("abc", "tree x\n\nno author\n").has_value());

    // Exit status 0 means a merge without conflicts, and the output is just the tree.
    const auto clean = kiv::detail::parse_merge_tree("aaaa\n", 0);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->tree, "aaaa");
    EXPECT_TRUE(clean->conflicts.empty());
    // Status 1 means conflicts: the tree comes first, then one path a line, spaces kept. Any other
    // status, such as the 128 below, gives no result at all.
    const auto conflict = kiv::detail::parse_merge_tree("bbbb\ntodo.md\nnotes/a b.md\n", 1);
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(conflict->conflicts, (std::vector<std::string>{"todo.md", "notes/a b.md"}));
    EXPECT_FALSE(kiv::detail::parse_merge_tree("", 128).has_value());

    using namespace std::string_literals;
    // The s suffix keeps the NUL that ends each entry; a plain literal would be cut at it. The
    // path follows a different number of fields for each kind of entry, and it may contain spaces,
    // so it cannot be taken as the last word. A rename carries the old name as a second NUL-ended
    // string.
    const std::string status = "1 .M N... 100644 100644 100644 aaa aaa my file.md\0"s
                               "2 R. N... 100644 100644 100644 aaa aaa R100 new name.md\0old name.md\0"s
                               "u UU N... 100644 100644 100644 100644 a b c both.md\0"s
                               "? draft.md\0"s;
    // A rename gives both names, the new one first, since a pull that touches either would disturb
    // the person's change.
    EXPECT_EQ(kiv::detail::status_paths(status),
              (std::vector<std::string>{"my file.md", "new name.md", "old name.md", "both.md", "draft.md"}));
}

}  // namespace
