// A save of the person's that lands while kiv sets their changes aside for
// a pull, with real git: the save is in the file or in the entry the pull
// names, nothing is left staged, and the next pull goes ahead. The save is
// made at an exact moment, no timing involved: by a git that git runs for
// its own steps (found through GIT_EXEC_PATH), or just before one of kiv's
// own git commands.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

const std::string todo = "1. buy milk\n2. call Ann\n3. water plants\n4. pay rent\n5. book flights\n";

std::expected<PullSummary, PullError> pull_in(const fs::path& worktree, PullOptions options) {
    const auto target = kiv::prepare_pull(worktree, std::nullopt, 30s);
    if (!target) return std::unexpected(target.error());
    return kiv::pull_target(*target, std::move(options));
}

std::string words_of(const std::expected<PullSummary, PullError>& pulled, const fs::path& worktree,
                     const std::string& branch) {
    if (pulled) return kiv::describe_summary(*pulled, branch);
    const auto m = kiv::describe_failure(pulled.error(), {worktree, branch, {}});
    std::string text = m.headline;
    for (const auto& line : m.details) text += "\n" + line;
    for (const auto& line : m.hints) text += "\n" + line;
    return text;
}

class SaveWhileSetAside : public RealGit {
protected:
    void SetUp() override {
        RealGit::SetUp();
        if (IsSkipped()) return;
        write_file(seeder / "todo.md", todo);
        git_ok(seeder, {"add", "-A"});
        git_ok(seeder, {"commit", "-q", "-m", "notes"});
        git_ok(seeder, {"push", "-q", "origin", branch});
        git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    }

    // A folder for GIT_EXEC_PATH: git's own programs, and a git that saves
    // `line` into the file once, just before git runs `step` on it.
    fs::path exec_saving_before(const std::string& step, const std::string& line) {
        const fs::path real = run_git_exec_path();
        const fs::path dir = tmp.path() / "exec";
        fs::create_directories(dir);
        for (const auto& e : fs::directory_iterator(real))
            if (e.path().filename() != "git") fs::create_symlink(e.path(), dir / e.path().filename());
        const fs::path fired = tmp.path() / "saved";
        write_file(dir / "git", "#!/bin/sh\n"
                                "if [ \"$1\" = '" + step + "' ] && [ ! -e '" + fired.string() + "' ]; then\n"
                                "  for a in \"$@\"; do\n"
                                "    if [ \"$a\" = todo.md ]; then : >'" + fired.string() + "';"
                                " printf '" + line + "\\n' >>'" + (worktree / "todo.md").string() + "'; break; fi\n"
                                "  done\nfi\nexec '" + (real / "git").string() + "' \"$@\"\n");
        fs::permissions(dir / "git", fs::perms::owner_all);
        return dir;
    }

    static fs::path run_git_exec_path() {
        const auto out = run_program({"git", "--exec-path"});
        std::string text = out.out;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
};

enum class Via { GitsOwnStep, KivsCommand };

// The person saves once more while kiv sets their changed file aside: in
// the moments git's stash takes between its copy of the file and its "add"
// (the save was in neither the file nor the entry), or between the "add"
// and its reverse apply (the stash failed with the changes left staged,
// and kiv waited for ever on them as the person's own), or just before kiv
// stores the entry or takes the file back. Whatever the moment, the newest
// line is in the file or in the entry the pull names, nothing is staged,
// and the next pull brings origin's line beside all of the person's.
TEST_F(SaveWhileSetAside, TheNewestSaveIsKeptNothingIsStagedAndTheNextPullGoesAhead) {
    struct Row {
        const char* name;
        Via via;
        const char* before;
    };
    const Row rows[] = {
        {"before git's stash adds the file", Via::GitsOwnStep, "add"},
        {"before git's stash takes the file back", Via::GitsOwnStep, "diff-index"},
        {"before kiv stores the entry", Via::KivsCommand, "store"},
        {"before kiv takes the file back", Via::KivsCommand, "reset"},
    };
    bool first_row = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!first_row) {
            git_ok(worktree, {"reset", "-q", "--hard", "HEAD"});
            git_ok(worktree, {"stash", "clear"});
            std::error_code ec;
            fs::remove_all(tmp.path() / "exec", ec);
            fs::remove(tmp.path() / "saved", ec);
        }
        first_row = false;
        const std::string desk_line = std::string("0. from the desk, ") + row.before;
        desk_pushes([&](const fs::path& r) { write_file(r / "todo.md", desk_line + "\n" + read_file(r / "todo.md")); });
        write_file(worktree / "todo.md", read_file(worktree / "todo.md") + "6. first save\n");
        const std::string newest = "7. newest save";

        PullOptions options = kiv::person_pull_options();
        options.settle = 0s;
        std::unique_ptr<ScopedEnv> exec;
        if (row.via == Via::GitsOwnStep) {
            exec = std::make_unique<ScopedEnv>("GIT_EXEC_PATH", exec_saving_before(row.before, newest).string());
        } else {
            options.runner = [&, fired = false](std::span<const std::string> args,
                                                std::optional<std::span<const std::byte>> input,
                                                std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) mutable {
                if (!fired && std::find(args.begin(), args.end(), row.before) != args.end()) {
                    fired = true;
                    write_file(worktree / "todo.md", read_file(worktree / "todo.md") + newest + "\n");
                }
                return kiv::run_git_output(args, input, limit, env);
            };
        }
        const auto first = pull_in(worktree, options);
        exec.reset();
        const std::string said = words_of(first, worktree, branch);
        const bool saved = fs::exists(tmp.path() / "saved") || row.via == Via::KivsCommand;
        const bool in_file = contains(read_file(worktree / "todo.md"), newest);
        const bool in_entry = contains(stash_text(worktree), newest);
        if (saved) {
            EXPECT_TRUE(in_file || in_entry) << "the newest save is lost: " << said;
            if (!in_file) {
                EXPECT_TRUE(contains(said, "stash@{")) << said;
            }
        }
        if (row.via == Via::KivsCommand) {
            // Seen: the pull waits for the save to settle.
            EXPECT_FALSE(first.has_value()) << said;
            EXPECT_TRUE(contains(said, "still being saved")) << said;
            EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
        }
        EXPECT_EQ(run_program({"git", "-C", worktree.string(), "diff", "--cached", "--quiet"}).status, 0)
            << "left staged: " << git_stdout(worktree, {"status", "--short"});

        options.runner = nullptr;
        const auto second = pull_in(worktree, options);
        ASSERT_TRUE(second.has_value()) << words_of(second, worktree, branch);
        const std::string text = read_file(worktree / "todo.md");
        EXPECT_TRUE(contains(text, desk_line)) << text;
        EXPECT_TRUE(contains(text, "6. first save")) << text;
        if (saved) {
            EXPECT_TRUE(contains(text, newest)) << text;
        }
        EXPECT_EQ(run_program({"git", "-C", worktree.string(), "diff", "--cached", "--quiet"}).status, 0);
    }
}

// An editor that writes a save in place in two writes, with a pause
// between: kiv's set-aside looks at the file in that pause. The file then
// holds the save's first half, alike at each of kiv's looks; taken for the
// person's settled version, the entry would hold half of it, and the second
// half would land over what kiv wrote. The save is under way: the pull waits
// for it to settle (the editor's second write comes meanwhile, here as the
// pull asks origin again), and then merges the whole save with origin's.
TEST_F(SaveWhileSetAside, ASaveCaughtBetweenTwoWritesIsWaitedFor) {
    desk_pushes([&](const fs::path& r) { write_file(r / "todo.md", "0. from the desk\n" + read_file(r / "todo.md")); });
    const fs::path file = worktree / "todo.md";
    write_file(file, read_file(file) + "6. first save\n");
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    const std::string whole = read_file(file) + "7. the newest save, written in two halves by the editor\n";
    int fd = -1;
    const auto second_half = [&] {
        const std::size_t rest = whole.size() - whole.size() / 2;
        EXPECT_EQ(::write(fd, whole.data() + whole.size() / 2, rest), static_cast<ssize_t>(rest));
        ::close(fd);
        fd = -2;
    };
    PullOptions options = kiv::person_pull_options();
    options.settle = 1s;
    options.runner = [&](std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                         std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) {
        if (fd == -1 && std::find(args.begin(), args.end(), "HEAD^{commit}") != args.end()) {
            fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::write(fd, whole.data(), whole.size() / 2), static_cast<ssize_t>(whole.size() / 2));
        } else if (fd >= 0 && std::find(args.begin(), args.end(), "fetch") != args.end()) {
            second_half();
        }
        return kiv::run_git_output(args, input, limit, env);
    };
    const auto pulled = pull_in(worktree, options);
    ASSERT_NE(fd, -1) << "the set-aside never began: " << words_of(pulled, worktree, branch);
    if (fd >= 0) second_half();
    ASSERT_TRUE(pulled.has_value()) << words_of(pulled, worktree, branch);
    EXPECT_EQ(read_file(file), "0. from the desk\n" + whole);
}

// A file the person made, in a folder of its own, that origin made too: set
// aside, it and its folder go until git has brought origin's, and a save of
// it that lands just as the entry is stored leaves it where it was, as the
// person saved it, with nothing in the stash, until the pull looks again;
// either way the pull that goes through keeps both sides' lines, the newest
// save among them.
TEST_F(SaveWhileSetAside, ANewFileOnBothSidesIsKeptWhateverTheMomentOfTheSave) {
    struct Row {
        const char* name;
        const char* folder;
        /// kiv's git command before which the person saves, or none.
        const char* before;
    };
    const Row rows[] = {{"no save meanwhile", "trip", nullptr},
                        {"a save just before kiv stores the entry", "hike", "store"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        git_ok(worktree, {"reset", "-q", "--hard", "HEAD"});
        git_ok(worktree, {"stash", "clear"});
        const fs::path mine = worktree / row.folder / "plan.md";
        const std::string theirs = std::string("desk plan, ") + row.name + "\n";
        desk_pushes([&](const fs::path& r) {
            fs::create_directories(r / row.folder);
            write_file(r / row.folder / "plan.md", theirs);
        });
        fs::create_directories(mine.parent_path());
        write_file(mine, "laptop plan\n");
        PullOptions options = kiv::person_pull_options();
        options.settle = 0s;
        bool fired = false;
        if (row.before != nullptr)
            options.runner = [&](std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
                                 std::chrono::nanoseconds limit, const kiv::GitEnvironment& env) {
                if (!fired && std::find(args.begin(), args.end(), row.before) != args.end()) {
                    fired = true;
                    write_file(mine, "laptop plan\nlaptop, newest\n");
                }
                return kiv::run_git_output(args, input, limit, env);
            };
        auto pulled = pull_in(worktree, options);
        if (row.before != nullptr) {
            ASSERT_TRUE(fired);
            if (!pulled) {
                // Waiting for the save to settle: the file as the person
                // saved it, nothing in the stash.
                EXPECT_EQ(read_file(mine), "laptop plan\nlaptop, newest\n");
                EXPECT_EQ(git_stdout(worktree, {"stash", "list"}), "");
                options.runner = nullptr;
                pulled = pull_in(worktree, options);
            }
        }
        ASSERT_TRUE(pulled.has_value()) << words_of(pulled, worktree, branch);
        EXPECT_EQ(git_stdout(worktree, {"rev-parse", "HEAD"}), git_stdout(worktree, {"rev-parse", "origin/" + branch}));
        const std::string text = read_file(mine);
        EXPECT_TRUE(contains(text, theirs)) << text;
        EXPECT_TRUE(contains(text, "laptop plan\n")) << text;
        if (row.before != nullptr) {
            EXPECT_TRUE(contains(text, "laptop, newest")) << text;
        }
        EXPECT_EQ(run_program({"git", "-C", worktree.string(), "diff", "--cached", "--quiet"}).status, 0);
    }
}

// With a link among the files set aside, git's own stash sets them aside,
// and a save while it takes them back fails it with the changes added to
// the index: kiv puts the index back as it was, so nothing is staged, and
// the save stays in the file for the next pull.
TEST_F(SaveWhileSetAside, AfterGitsStashFailedOnASaveNothingIsStagedAndTheNextPullGoesAhead) {
    git_ok(seeder, {"pull", "-q", "origin", branch});
    fs::create_symlink("todo.md", seeder / "here");
    git_ok(seeder, {"add", "-A"});
    git_ok(seeder, {"commit", "-q", "-m", "a link"});
    git_ok(seeder, {"push", "-q", "origin", branch});
    git_ok(worktree, {"pull", "-q", "--ff-only", "origin", branch});
    desk_pushes([&](const fs::path& r) {
        write_file(r / "todo.md", "0. from the desk\n" + read_file(r / "todo.md"));
        fs::remove(r / "here");
        fs::create_symlink("elsewhere.md", r / "here");
    });
    write_file(worktree / "todo.md", read_file(worktree / "todo.md") + "6. first save\n");
    fs::remove(worktree / "here");
    fs::create_symlink("mine.md", worktree / "here");
    const std::string newest = "7. newest save";
    PullOptions options = kiv::person_pull_options();
    options.settle = 0s;
    std::string said;
    {
        const ScopedEnv exec("GIT_EXEC_PATH", exec_saving_before("diff-index", newest).string());
        said = words_of(pull_in(worktree, options), worktree, branch);
    }
    ASSERT_TRUE(fs::exists(tmp.path() / "saved")) << said;
    EXPECT_TRUE(contains(read_file(worktree / "todo.md"), newest) || contains(stash_text(worktree), newest)) << said;
    EXPECT_EQ(run_program({"git", "-C", worktree.string(), "diff", "--cached", "--quiet"}).status, 0)
        << "left staged: " << git_stdout(worktree, {"status", "--short"});
    const auto second = pull_in(worktree, options);
    ASSERT_TRUE(second.has_value()) << words_of(second, worktree, branch);
    const std::string text = read_file(worktree / "todo.md");
    EXPECT_TRUE(contains(text, "0. from the desk")) << text;
    EXPECT_TRUE(contains(text, newest)) << text;
    EXPECT_EQ(run_program({"git", "-C", worktree.string(), "diff", "--cached", "--quiet"}).status, 0);
}

}  // namespace
