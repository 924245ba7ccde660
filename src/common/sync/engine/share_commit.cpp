#include <kiv/sync/share.hpp>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <kiv/sync/actions.hpp>
#include <kiv/sync/share_wait.hpp>
#include <kiv/text/shown.hpp>

#include "file_lock/file_lock.hpp"
#include "settings_store/store_internal.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/engine/steps.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/engine/share_internal.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The index a commit of kiv's is built in, beside the person's own.
constexpr std::string_view share_index_name = "kiv-share-index";

// Shared with the other files of a shared branch's work.
using detail::git_said_no;
using detail::nonzero;
using detail::share_failed;

// The bytes of a character that breaks a line or turns text around where
// the message is read: C0 controls, DEL, C1 (U+0080-U+009F), the line and
// paragraph separators and the bidi controls; 0 for one that does not.
std::size_t breaking_at(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    if (b(i) < 0x20 || b(i) == 0x7f) return 1;
    if (b(i) == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) return 2;
    if (b(i) == 0xE2 && b(i + 1) == 0x80 && b(i + 2) >= 0xA8 && b(i + 2) <= 0xAE) return 3;  // U+2028-U+202E
    if (b(i) == 0xE2 && b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9) return 3;  // U+2066-U+2069
    return 0;
}

// A path on a line of its own, whatever it holds: one with a character
// that would break the line (and so add a paragraph or a trailer) is
// quoted as git quotes paths, "a\nb", its bytes in octal.
std::string message_path(std::string_view path) {
    bool quote = path.starts_with('"');
    for (std::size_t i = 0; i < path.size() && !quote; ++i) quote = breaking_at(path, i) != 0;
    if (!quote) return std::string(path);
    std::string out = "\"";
    for (std::size_t i = 0; i < path.size();) {
        const char c = path[i];
        const std::size_t n = breaking_at(path, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (n) {
            for (std::size_t k = 0; k < n; ++k) {
                const auto v = static_cast<unsigned char>(path[i + k]);
                out += '\\';
                out += static_cast<char>('0' + ((v >> 6) & 7));
                out += static_cast<char>('0' + ((v >> 3) & 7));
                out += static_cast<char>('0' + (v & 7));
            }
            i += n;
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace

std::string commit_message(const std::vector<std::string>& files, std::string_view machine) {
    // The machine's name goes into the subject line and the trailer: what
    // would break a line is left out.
    std::string name;
    for (const char c : machine)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
    if (name.empty()) name = "this machine";
    std::string text = "kiv: " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
                       " from " + name + "\n\n";
    for (const auto& f : files) text += message_path(f) + "\n";
    return text + "\n" + std::string(commit_trailer) + name + "\n";
}

namespace {

using Clock = std::chrono::system_clock;

// How each file to commit stands: the second look must find each the same,
// at the file system's full precision.
std::vector<FileStamp> stamps(const fs::path& top, const std::vector<std::string>& files) {
    std::vector<FileStamp> all;
    for (const auto& f : files) all.push_back(detail::stamp_of(top / detail::path_from_text(f)));
    return all;
}

// Whether the saves to `files` are done, by the one rule: a time ahead of
// the clock counts from when the caller's looks first saw the file so.
Settled settled_saves(const std::vector<std::string>& files, const std::vector<FileStamp>& stamped,
                      const CommitRequest& request) {
    const auto now = Clock::now();
    SettleMemory once;
    SettleMemory& memory = request.settle_memory ? *request.settle_memory : once;
    const auto quiet = std::chrono::duration_cast<Clock::duration>(request.settle);
    Settled all;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A deletion waits as a save does: the file must stay gone for the
        // quiet period.
        const FileStamp& st = stamped[i];
        const Settled one = settle_state(st.written, memory.seen(files[i], st, now), now, quiet);
        if (!one.settled && (all.settled || one.until > all.until)) all = one;
    }
    return all;
}

// Each file to commit still stands as it stood when the look read and
// judged it: what git reads next is what the look held back nothing of.
bool as_the_look_read(const ShareLook& look, const std::vector<std::string>& files,
                      const std::vector<FileStamp>& stamped) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto read = look.read_as.find(files[i]);
        if (read != look.read_as.end() ? read->second != stamped[i] : stamped[i].exists) return false;
    }
    return true;
}

// A split index keeps most of itself in "sharedindex.*" files, which a copy
// would share with the person's.
bool split_index(const fs::path& git_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec))
        if (detail::path_text(it->path().filename()).starts_with("sharedindex.")) return true;
    return bool(ec);
}

// The branch is still checked out and still at `tip`: nothing moved it
// while the commit was made.
bool still_at(const detail::GitDirs& dirs, const std::string& branch, const std::string& tip) {
    const auto head = detail::read_head(dirs);
    return head && head->ref == std::string(detail::branch_ref_prefix) + branch && head->commit == tip;
}

}  // namespace

std::optional<std::pair<std::uintmax_t, fs::file_time_type>> detail::index_stamp(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return std::pair{size, time};
}

namespace {

using detail::index_stamp;
using LookedHead = decltype(detail::read_head(std::declval<const detail::GitDirs&>()));

// What one commit of settled changes carries from step to step.
struct CommitRun {
    explicit CommitRun(const CommitRequest& r) : request(r) {}
    const CommitRequest& request;
    CommitReport report = {};
    decltype(detail::locate_git_dirs(fs::path())) located = detail::locate_git_dirs(request.worktree);
    decltype(index_stamp(fs::path())) index_before = {};
    LookedHead head_before = {};
    std::optional<FileLock> lock = {};
    std::vector<std::string> files = {};
    std::string listed = {};  // the files, each ended by a NUL, as git reads them
};

std::expected<void, ShareError> look_now(CommitRun& run) {
    const CommitRequest& request = run.request;
    // The person's index as it stood before the look: when it still stands
    // so after it is copied, the copy holds what the look saw.
    run.index_before = run.located ? index_stamp(run.located->git_dir / "index") : std::nullopt;
    // And HEAD: the look found nothing staged against the HEAD it saw. A
    // commit undone meanwhile ("git reset --soft") leaves the index alone
    // and its changes staged against the new HEAD.
    run.head_before = run.located ? detail::read_head(*run.located) : std::nullopt;
    auto looked = look_at_share(request.worktree, request.limit, request.size_limit, request.runner, request.memo);
    if (!looked)
        return std::unexpected(
            ShareError{ShareError::Kind::GitFailed, std::nullopt, looked.error().message, looked.error().git});
    run.report.look = std::move(*looked);
    return {};
}

// The look that left saves to settle, taken again with no git: when the
// platform told of nothing else and the person's index and HEAD stand as
// they stood. Whether each file does too is the next step's question, as
// for any look. The memory keeps a look for one call only.
bool take_earlier_look(CommitRun& run) {
    ShareMemory* memory = run.request.memory;
    if (!memory || !memory->earlier) return false;
    ShareMemory::Earlier earlier = std::move(*memory->earlier);
    memory->earlier.reset();
    if (!run.request.nothing_else_told || !run.located) return false;
    auto head = detail::read_head(*run.located);
    if (!head || head->ref != earlier.head_ref || head->commit != earlier.head_commit) return false;
    const auto index = index_stamp(run.located->git_dir / "index");
    if (!index || index != earlier.index) return false;
    run.index_before = index;
    run.head_before = std::move(head);
    run.report.look = std::move(earlier.look);
    return true;
}

// Kept for the next call, which may take it again.
void keep_look(const CommitRun& run) {
    if (!run.request.memory || !run.head_before) return;
    run.request.memory->earlier =
        ShareMemory::Earlier{run.report.look, run.index_before, run.head_before->ref, run.head_before->commit};
}

// One pull or commit of kiv's in the worktree at a time.
std::expected<void, ShareError> take_lock(CommitRun& run) {
    const fs::path& top = run.request.worktree;
    auto held = detail::take_pull_lock(top, run.request.lock_wait);
    if (!held)
        return std::unexpected(
            ShareError{ShareError::Kind::Busy, std::nullopt, "another kiv is at work in " + shown_path(top)});
    run.lock = std::move(*held);
    return {};
}

bool staged(const ShareLook& look) {
    return std::any_of(look.files.begin(), look.files.end(), [](const ShareCandidate& c) { return c.staged; });
}

// The look at what changed, and whether the branch may take a commit now.
std::expected<void, ShareError> look_at_changes(CommitRun& run) {
    if (auto looked = look_now(run); !looked) return looked;
    // A pull or undo of kiv's run from a shell moves the index before the
    // branch: caught in between, the files it brought look staged. Its lock
    // ends that moment, and the look is taken again under it.
    if (staged(run.report.look)) {
        if (auto locked = take_lock(run); !locked) return locked;
        if (auto looked = look_now(run); !looked) return looked;
    }
    const ShareLook& look = run.report.look;
    if (const auto refusal = refuse_share(look.facts))
        return std::unexpected(ShareError{ShareError::Kind::Refused, refusal, share_refusal_text(*refusal, look.facts)});
    // A change the person staged is their own commit in the making: kiv
    // neither takes it over nor commits around it.
    if (auto wait = staged_wait(look)) {
        auto failed = share_failed(ShareError::Kind::Staged, wait->text);
        failed.error().wait = std::move(wait);
        return failed;
    }
    return {};
}

// The commit the new one goes on: the branch as the look saw it, still
// checked out.
std::expected<std::string, ShareError> parent_commit(const detail::Session& s, const CommitRun& run) {
    const auto& dirs = s.dirs();
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    if (!head || head->commit.empty() ||
        head->ref != std::string(detail::branch_ref_prefix) + run.report.look.facts.branch || !run.head_before ||
        run.head_before->commit != head->commit)
        return share_failed(ShareError::Kind::BranchMoved, "the branch moved while kiv looked; it looks again");
    return head->commit;
}

// kiv's own index made to hold the parent's tree; true when it is a copy of
// the person's index as the look saw it.
std::expected<bool, ShareError> fill_own_index(detail::Session& s, const CommitRun& run, const fs::path& index,
                                               const std::string& parent, const GitEnvironment& env) {
    const auto& dirs = s.dirs();
    // Nothing is staged, so the person's index holds HEAD's tree, with what
    // git knows of each file: a copy of it spares reading the whole tree
    // again. Should it have changed meanwhile, HEAD's tree is read instead.
    bool copied = false;
    if (run.index_before && !split_index(dirs->git_dir)) {
        // Written anew under kiv's own name: a link or FIFO planted there is
        // replaced, never written through or waited on.
        const auto made = detail::copy_to_own_file(dirs->git_dir / "index", index);
        std::error_code ec = made ? std::error_code() : made.error();
        // git trusts an entry's file times only when they are older than the
        // index itself, and checks the content otherwise: the copy keeps the
        // index's time, or a save in the same second as the last would pass
        // for the one before it.
        if (!ec) fs::last_write_time(index, run.index_before->second, ec);
        copied = !ec && index_stamp(dirs->git_dir / "index") == run.index_before;
    }
    if (!copied)
        if (auto read = s.git({"read-tree", parent}, run.request.limit, env); !read)
            return git_said_no(read.error(), "read HEAD");
    return copied;
}

// The tree of the parent with the files as they stand now.
std::expected<std::string, ShareError> tree_of_files(detail::Session& s, const CommitRun& run,
                                                     const GitEnvironment& env) {
    const auto limit = run.request.limit;
    // git reads each file as a commit takes it: through its clean filters
    // and line-ending rules, a link as a link, a deletion as one.
    const auto added = s.output({"update-index", "--add", "--remove", "-z", "--stdin"}, limit, run.listed, env);
    if (!added) return git_said_no(added.error(), "read your files");
    if (added->exit_code != 0) return git_said_no(nonzero(*added), "read your files");
    const auto tree = s.git({"write-tree"}, limit, env);
    if (!tree) return git_said_no(tree.error(), "write the commit's tree");
    return *tree;
}

// The second look: what was read is what had settled. False when the files
// were saved again meanwhile, by the person or by a pre-commit hook.
std::expected<bool, ShareError> still_settled(detail::Session& s, const CommitRun& run,
                                              const std::vector<FileStamp>& first, const std::string& tree,
                                              const GitEnvironment& env) {
    const auto limit = run.request.limit;
    if (stamps(run.request.worktree, run.files) != first) return false;

    // With no pre-commit hook there is nothing to run and nothing it could
    // have rewritten. Hooks kept elsewhere (core.hooksPath) always run.
    std::error_code no_hook;
    if (run.report.look.own_hooks || fs::exists(s.dirs()->common_dir / "hooks" / "pre-commit", no_hook) || no_hook) {
        const auto hook = s.output({"hook", "run", "--ignore-missing", "pre-commit"}, limit, {}, env);
        if (!hook) return git_said_no(hook.error(), "run the pre-commit hook");
        if (hook->exit_code != 0) {
            std::string words = hook->out + hook->err;
            return share_failed(ShareError::Kind::HookRefused, std::move(words), nonzero(*hook));
        }
        // A hook that changed what the files hold (a formatter) made a new
        // save: it is taken up once settled, as the person's own. One that
        // only wrote them again changed nothing that is committed.
        const auto reread = s.output({"update-index", "--add", "--remove", "-z", "--stdin"}, limit, run.listed, env);
        if (!reread || reread->exit_code != 0)
            return git_said_no(reread ? nonzero(*reread) : reread.error(), "read your files");
        const auto tree_after = s.git({"write-tree"}, limit, env);
        if (!tree_after) return git_said_no(tree_after.error(), "write the commit's tree");
        if (*tree_after != tree) return false;
    }
    return true;
}

// The commit object of the tree on the parent; the branch does not move yet.
std::expected<std::string, ShareError> make_commit(detail::Session& s, const CommitRun& run, const std::string& tree,
                                                   const std::string& parent) {
    const ShareLook& look = run.report.look;
    std::vector<std::string> args{"commit-tree", tree, "-p", parent};
    if (look.sign) args.push_back("-S");
    args.insert(args.end(), {"-F", "-"});
    const auto made = s.output(args, run.request.limit, commit_message(run.files, run.request.machine));
    if (!made) return git_said_no(made.error(), "make the commit");
    if (made->exit_code != 0) {
        const GitRunError error = nonzero(*made);
        if (detail::is_identity_error(error))
            return share_failed(ShareError::Kind::NoIdentity,
                                "git does not know who you are, and needs a name to put on the commit: set"
                                " user.name and user.email with 'git config'",
                                error);
        if (look.sign)
            return share_failed(ShareError::Kind::SigningFailed,
                                "your commits are signed (commit.gpgSign), and signing kiv's commit failed",
                                error);
        return git_said_no(error, "make the commit");
    }
    std::string commit = made->out;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) commit.pop_back();
    return commit;
}

// The branch moved to the commit by compare-and-swap, from the parent only.
std::expected<void, ShareError> move_branch(detail::Session& s, const CommitRun& run, const std::string& parent,
                                            const std::string& commit) {
    const std::string& branch = run.report.look.facts.branch;
    const std::string ref = std::string(detail::branch_ref_prefix) + branch;
    if (!still_at(*s.dirs(), branch, parent))
        return share_failed(ShareError::Kind::BranchMoved, "the branch moved while kiv committed; it looks again");
    const auto moved =
        s.output({"update-ref", "-m", "kiv: commit of settled changes", ref, commit, parent}, run.request.limit);
    if (!moved) return git_said_no(moved.error(), "move the branch");
    if (moved->exit_code != 0)
        return share_failed(ShareError::Kind::BranchMoved, "the branch moved while kiv committed; it looks again",
                            nonzero(*moved));
    return {};
}

// The gits of one commit: with the request's limit, through its runner.
PullOptions session_options(const CommitRequest& request) {
    PullOptions options;
    options.command_limit = request.limit;
    options.runner = request.runner;
    return options;
}

// Saved again since the first look: a whole quiet period from now.
CommitReport settle_again(CommitRun& run) {
    run.report.settle_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(run.request.settle);
    return std::move(run.report);
}

// Whether the saves the look found are done; if not, when to look again.
bool settled_at_first_look(CommitRun& run, const std::vector<FileStamp>& first) {
    const Settled saves = settled_saves(run.files, first, run.request);
    if (!saves.settled) run.report.settle_until = saves.until;
    return saves.settled;
}

// The commit in the report, and as kiv's last action, for undo.
void note_commit(CommitRun& run, const std::string& parent, const std::string& commit) {
    run.report.commit = commit;
    run.report.parent = parent;
    run.report.files = run.files;
    (void)record_action(run.request.worktree, {KivAction::Kind::Commit, run.report.look.facts.branch, parent, commit,
                                               std::nullopt, run.files});
}

// The person's index takes the committed files as committed, and only
// those: without it, git status would show each change staged undone.
// A file the person stages in the moment between the two (a few
// milliseconds) is staged as committed: its bytes stay in the file.
// Made from a copy of the person's index, kiv's index is theirs with
// the committed files in: it takes the place of theirs, unless theirs
// changed since the copy. Otherwise git takes the files back into it.
void level_persons_index(detail::Session& s, CommitRun& run, const fs::path& index, bool copied,
                         const std::string& commit) {
    const auto& dirs = s.dirs();
    if (copied && detail::replace_index(*dirs, index, [&] {
            return index_stamp(dirs->git_dir / "index") == run.index_before;
        }))
        return;
    const auto level = s.output({"--literal-pathspecs", "reset", "-q", "--pathspec-from-file=-", "--pathspec-file-nul",
                                 commit},
                                run.request.limit, run.listed);
    if (!level || level->exit_code != 0)
        run.report.index_behind = level ? level->err : diagnostic(level.error());
}

// The tree of the commit the new one goes on: known when kiv made that
// commit itself, asked of git otherwise.
std::optional<std::string> tree_of_parent(detail::Session& s, const CommitRun& run, const std::string& parent) {
    if (const ShareMemory* memory = run.request.memory)
        if (const auto it = memory->own.find(parent); it != memory->own.end()) return it->second.tree;
    auto tree = s.git({"rev-parse", parent + "^{tree}"}, run.request.limit);
    if (!tree) return std::nullopt;
    return std::move(*tree);
}

// The commit as one of kiv's own, judged from the bytes it took, with the
// person's index as kiv left it: a push need not read it again.
void remember_commit(const detail::Session& s, const CommitRun& run, const std::string& parent,
                     const std::string& tree, const std::string& commit) {
    ShareMemory* memory = run.request.memory;
    if (!memory) return;
    // A watch pushes each commit within moments; a memory that grew past
    // this holds commits that went some other way.
    constexpr std::size_t kept = 256;
    if (memory->own.size() >= kept) memory->own.clear();
    memory->own.insert_or_assign(commit, ShareMemory::Own{parent, tree, index_stamp(s.dirs()->git_dir / "index")});
}

}  // namespace

// The order, and why: look first (or take the last look again, when only
// its saves were left to settle and nothing else was told), and again
// under the lock when the look caught a pull of kiv's half done; take only
// saves that have settled and stand as the look read them;
// build the commit in kiv's own index, away from the worktree and the
// person's index; look a second time (a pre-commit hook runs here), as a
// save may land while git reads; only then move the branch, by
// compare-and-swap, and bring the person's index level with it. Every step
// before the move stops with nothing of the person's changed.
namespace {

std::expected<CommitReport, ShareError> commit_after(const CommitRequest& request, std::vector<UndoneMerge> undone) {
    const fs::path& top = request.worktree;
    CommitRun run{request};
    if (!take_earlier_look(run))
        if (auto looked = look_at_changes(run); !looked) return std::unexpected(std::move(looked.error()));
    run.files = files_to_commit(run.report.look);
    // A file whose merge a save undid waits for the person's next save:
    // committed now, it would take origin's lines from every machine.
    run.report.undone = std::move(undone);
    std::erase_if(run.files, [&](const std::string& f) {
        return std::any_of(run.report.undone.begin(), run.report.undone.end(),
                           [&](const UndoneMerge& u) { return u.path == f; });
    });
    if (run.files.empty()) return std::move(run.report);

    const auto first = stamps(top, run.files);
    // Saved again since the look read it: what the look judged is not what
    // git would read.
    if (!as_the_look_read(run.report.look, run.files, first)) return settle_again(run);
    if (!settled_at_first_look(run, first)) {
        keep_look(run);
        return std::move(run.report);
    }
    // A commit of kiv's that cannot go would only gather more behind it,
    // each one more to take back when the way opens: the saves wait in the
    // files and join the one that waits.
    const auto waits = own_commit_waits(top, run.report.look.facts.branch, request.limit, request.runner, request.memory);
    if (!waits) {
        // A git that failed or ran out of time while kiv looked leaves no
        // words of its own: the warning still says what kiv was doing.
        std::string words = waits.error().message.empty()
                                ? "git could not tell whether kiv's last commit has gone to origin"
                                : std::move(waits.error().message);
        return share_failed(ShareError::Kind::GitFailed, std::move(words), waits.error().git);
    }
    if (*waits) {
        run.report.own_waits = std::move(*waits);
        return std::move(run.report);
    }

    if (!run.lock)
        if (auto locked = take_lock(run); !locked) return std::unexpected(std::move(locked.error()));
    detail::Session s(top, session_options(request), home_dir_unmade(), run.lock.has_value());
    const auto parent = parent_commit(s, run);
    if (!parent) return std::unexpected(parent.error());

    const auto index = s.own_file(share_index_name);
    if (!index) return share_failed(ShareError::Kind::GitFailed, "kiv cannot write in the git directory");
    const detail::RemoveOnExit remove_index(*index);
    const GitEnvironment env{{"GIT_INDEX_FILE", detail::path_text(*index)}};
    const auto copied = fill_own_index(s, run, *index, *parent, env);
    if (!copied) return std::unexpected(copied.error());
    for (const auto& f : run.files) run.listed += f + '\0';
    const auto tree = tree_of_files(s, run, env);
    if (!tree) return std::unexpected(tree.error());
    const auto parent_tree = tree_of_parent(s, run, *parent);
    if (parent_tree && *parent_tree == *tree) return std::move(run.report);  // saved back as it was

    const auto settled = still_settled(s, run, first, *tree, env);
    if (!settled) return std::unexpected(settled.error());
    if (!*settled) return settle_again(run);
    const auto commit = make_commit(s, run, *tree, *parent);
    if (!commit) return std::unexpected(commit.error());
    if (auto moved = move_branch(s, run, *parent, *commit); !moved) return std::unexpected(moved.error());
    note_commit(run, *parent, *commit);
    level_persons_index(s, run, *index, *copied, *commit);
    remember_commit(s, run, *parent, *tree, *commit);
    return std::move(run.report);
}

}  // namespace

std::expected<CommitReport, ShareError> commit_settled(const CommitRequest& request) {
    // Asked before any lock of this commit is held, which the look may take.
    auto undone = look_for_undone_merges(request.worktree, request.limit, request.runner, request.lock_wait);
    if (!undone) return share_failed(ShareError::Kind::GitFailed, undone.error().message, undone.error().git);
    std::vector<UndoneMerge> fresh;
    for (const auto& u : *undone)
        if (u.fresh) fresh.push_back(u);
    auto made = commit_after(request, std::move(*undone));
    // Said once: a failure of the commit carries what this look found first.
    if (!made) made.error().undone = std::move(fresh);
    return made;
}

}  // namespace kiv
