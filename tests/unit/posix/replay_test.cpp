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
#include <functional>
#include <optional>
#include <thread>

#include "common/test_support.hpp"
#include <kiv/sync/describe.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree.hpp>
#include "unit/printers.hpp"
#include "unit/real_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::PullError;
using kiv::PullOptions;
using kiv::PullSummary;
using namespace kiv::test;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const std::string todo = "1. buy milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights\n";

void replace_line(const fs::path& file, std::string_view from, std::string_view to) {
    std::string text = read_file(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_file(file, text);
}

void append(const fs::path& file, std::string_view line) { write_file(file, read_file(file) + std::string(line)); }

// Every file of the worktree, kiv's and git's own left out.
std::string worktree_text(const fs::path& top) {
    std::string text;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) text += read_file(it->path()) + "\n";
    }
    return text;
}

// What a file is on disk: an editor's file that something opened and
// rewrote, or moved away and back, differs here even with the same bytes.
struct Stamp {
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::string content;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            read_file(file)};
}

enum class Mode { Pull, Watch };

PullOptions options_for(Mode mode) {
    return mode == Mode::Pull ? kiv::person_pull_options() : kiv::unattended_pull_options(0s);
}

class Replay : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        write_file(seeder / "todo.md", todo);
        write_file(seeder / "other.md", "other\n");
        write_file(seeder / "mine.md", "mine\n");
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    void desk_pushes(const std::function<void(const fs::path&)>& edit) {
        edit(seeder);
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "from the desk"});
        git_ok(seeder, {"push", "-q", "origin", branch});
    }

    void laptop_commits(const std::string& message = "from the laptop") {
        git_ok(worktree, {"add", "-A"});
        git_ok(worktree, {"commit", "-q", "-m", message});
    }

    std::expected<PullSummary, PullError> pull(PullOptions options) {
        const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
        if (!target) return std::unexpected(target.error());
        return kiv::pull_target(*target, std::move(options));
    }

    bool rebase_under_way() const { return fs::exists(worktree / ".git" / "rebase-merge"); }
};

struct EditPair {
    const char* name;
    void (*desk)(const fs::path&);
    void (*laptop)(const fs::path&);
    std::vector<std::string> lines;
    /// Merges without a conflict, whoever committed.
    bool clean;
};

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
    if (!pulled && pulled.error().kind == PullError::Kind::Conflict) {
        // kiv pull's rebase in the worktree, which needs it clean: what the
        // person had is in the entry the failure names.
        const auto hints = kiv::describe_failure(pulled.error(), {worktree, branch, {}}).hints;
        EXPECT_TRUE(std::any_of(hints.begin(), hints.end(),
                                [](const std::string& h) { return contains(h, "set aside in stash@{0}"); }));
        EXPECT_TRUE(contains(stash_text(worktree), "mine, edited"));
        EXPECT_TRUE(contains(stash_text(worktree), "a draft"));
    } else {
        EXPECT_EQ(stamp(worktree / "mine.md"), mine);
        EXPECT_EQ(stamp(worktree / "draft.md"), draft);
    }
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
        std::string name = std::string(std::get<0>(row.param) == Mode::Pull ? "Pull" : "Watch") +
                           (std::get<1>(row.param) ? "Committed" : "Uncommitted");
        for (const char c : std::string(edit_pairs[std::get<2>(row.param)].name))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

}  // namespace
