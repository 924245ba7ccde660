#include <kiv/sync/pull.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <kiv/sync/describe.hpp>

#include "file_lock/file_lock.hpp"
#include "sync/git_dir.hpp"
#include "sync/session.hpp"
#include "sync/worktree_state.hpp"
#include <kiv/text/text.hpp>
#include "sync/outcome.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using GitResult = std::expected<std::string, GitRunError>;
using detail::Session;

// What this library keeps in a worktree's git directory. No name ends in
// ".lock", so the clean-up after a kill never takes one for git's.
constexpr std::string_view pull_lock_name = "kiv-pull.flock";
constexpr std::string_view scratch_index_name = "kiv-kept-index";
constexpr std::string_view fetch_limit_name = "kiv-fetch-limit";
constexpr std::string_view abort_limit_name = "kiv-abort-limit";
constexpr std::string_view kept_ref_prefix = "refs/kiv/kept/";
constexpr std::string_view branch_ref_prefix = "refs/heads/";

bool is_nonzero(const GitRunError& error) noexcept {
    return std::holds_alternative<GitRunError::Nonzero>(error.kind);
}

bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

// git's words when it has no name or address to put on a commit (a stash is
// one) and may not guess them.
bool is_identity_error(const GitRunError& error) {
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    return nz != nullptr && (contains(nz->stderr_text, "Please tell me who you are") ||
                             contains(nz->stderr_text, "unable to auto-detect email address") ||
                             contains(nz->stderr_text, "empty ident name"));
}

PullError::Kind classify(const GitRunError& error, PullStep step) {
    using Kind = PullError::Kind;
    if (std::holds_alternative<GitRunError::SpawnFailed>(error.kind)) return Kind::GitMissing;
    if (std::holds_alternative<GitRunError::Timeout>(error.kind)) return Kind::Timeout;
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    if (nz == nullptr) return Kind::GitFailed;
    if (is_identity_error(error)) return Kind::NoIdentity;
    if (step == PullStep::Fetch && is_remote_404(nz->stderr_text)) return Kind::RemoteMissing;
    if (step == PullStep::Fetch && contains(nz->stderr_text, "couldn't find remote ref"))
        return Kind::NoSuchBranch;
    return Kind::GitFailed;
}

std::unexpected<PullError> refuse(PullError::Kind kind, PullStep step, std::string message,
                                  PullReport done = {}) {
    return std::unexpected(PullError{kind, step, std::nullopt, std::move(message), std::move(done)});
}

std::unexpected<PullError> git_failed(const Session& s, GitRunError error, PullStep step,
                                      PullReport done) {
    const auto kind = classify(error, step);
    std::string message;
    // git's own text says to set a global identity; the person may rather
    // set one for this repository, and needs to know why the pull needs one.
    if (kind == PullError::Kind::NoIdentity)
        message = "git does not know who you are, and needs a name to put on the commits it"
                  " replays or sets aside: set user.name and user.email with 'git config'";
    PullError failure{kind, step, std::move(error), std::move(message), std::move(done)};
    if (kind == PullError::Kind::Timeout) failure.limit = failure.next_limit = s.options().command_limit;
    return std::unexpected(std::move(failure));
}

// A failure from the recovery on is the sync's own and goes into the record.
std::unexpected<PullError> recorded(const Session& s, std::unexpected<PullError> failure) {
    if (failure.error().git) s.record(std::unexpected(*failure.error().git));
    return failure;
}

std::string shown(const Session& s) { return "'" + s.dir() + "'"; }

// A limit that grows after each time-out, so that a command too large for
// the caller's limit (a big fetch, an abort behind a slow checkout filter)
// can finish on a later attempt instead of starting over for ever. Kept per
// worktree in its git directory, as milliseconds; a success forgets it.
class GrowingLimit {
public:
    GrowingLimit(const Session& s, std::string_view name, std::chrono::nanoseconds base,
                 std::chrono::nanoseconds cap)
        : file_(s.own_file(name)), base_(base), cap_(std::max(base, cap)) {}

    [[nodiscard]] std::chrono::nanoseconds current() const {
        if (!file_) return base_;
        std::ifstream in(*file_, std::ios::binary);
        std::array<char, 24> text{};
        in.read(text.data(), text.size());
        std::int64_t ms = 0;
        const auto [next, ec] = std::from_chars(text.data(), text.data() + in.gcount(), ms);
        if (ec != std::errc{} || ms <= 0) return base_;
        // Whatever the file says, the limit stays between the two the caller gave.
        const auto stored = std::chrono::milliseconds(std::min<std::int64_t>(
            ms, std::chrono::duration_cast<std::chrono::milliseconds>(cap_).count()));
        return std::clamp<std::chrono::nanoseconds>(stored, base_, cap_);
    }
    /// Remembers that `used` ran out; returns what the next attempt gets.
    std::chrono::nanoseconds ran_out(std::chrono::nanoseconds used) const {
        const auto next = used > cap_ / 2 ? cap_ : used * 2;
        if (!file_) return used;
        std::ofstream(*file_, std::ios::binary | std::ios::trunc)
            << std::chrono::ceil<std::chrono::milliseconds>(next).count() << '\n';
        return next;
    }
    void succeeded() const {
        std::error_code ec;
        if (file_) fs::remove(*file_, ec);
    }

private:
    std::optional<fs::path> file_;
    std::chrono::nanoseconds base_;
    std::chrono::nanoseconds cap_;
};

// Removes a file when the scope ends, whatever the way out.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

// git's commands that take paths, narrowed so that kiv's own files never go
// into the stash: with its home folder inside the worktree (a dotfiles
// repository holding ~/.config), its settings would otherwise be set aside
// on every pull as if they were the person's changes.
std::vector<std::string> with_own_files_left_out(std::vector<std::string> args,
                                                 const std::optional<std::string>& exclusion) {
    if (exclusion) {
        args.emplace_back("--");
        args.push_back(*exclusion);
    }
    return args;
}

std::optional<std::string> new_stash_entry(const Session& s, const std::optional<std::string>& before) {
    if (!s.dirs()) return std::nullopt;
    auto after = detail::stash_top(*s.dirs());
    if (after == before) return std::nullopt;
    return after;
}

// The abort resets the index and the tracked files, and with them whatever
// the person did since the rebase stopped: hand-resolved conflicts, other
// edits. It also refuses to run over untracked files in its way (a file of
// a commit not yet replayed, written by hand or by a rebase that was killed
// half-way), which would leave the rebase there for ever. So everything is
// stashed first, untracked files included. git stash refuses unmerged
// paths, so the changes are staged, but in a copy of the index: the person's
// own index, conflict stages and all, is left exactly as it is. Returns the
// entry made, if any.
std::expected<std::optional<std::string>, GitRunError> keep_work_before_abort(Session& s) {
    const auto scratch = s.own_file(scratch_index_name);
    if (!scratch) return std::nullopt;
    std::error_code ec;
    const fs::path index = scratch->parent_path() / "index";
    if (!fs::is_regular_file(index, ec)) return std::nullopt;  // nothing tracked, nothing to lose
    if (!fs::copy_file(index, *scratch, fs::copy_options::overwrite_existing, ec))
        return std::unexpected(GitRunError{GitRunError::Io{ec}});
    const RemoveOnExit remove_scratch(*scratch);

    const GitEnvironment env = {{"GIT_INDEX_FILE", scratch->string()}};
    const auto limit = s.options().command_limit;
    const auto& own = s.own_files_exclusion();
    if (auto added = s.git(with_own_files_left_out({"add", "-u"}, own), limit, env); !added)
        return std::unexpected(std::move(added.error()));
    const auto before = s.dirs() ? detail::stash_top(*s.dirs()) : std::nullopt;
    // With nothing to keep, git says so and succeeds.
    auto stashed = s.git(with_own_files_left_out({"stash", "push", "--include-untracked", "-m",
                                                  std::string(kept_before_abort_message)},
                                                 own),
                         limit, env);
    if (!stashed) return std::unexpected(std::move(stashed.error()));
    // The stash left the worktree at HEAD by the copy; the person's index
    // must say the same, or a file HEAD tracks and that index does not would
    // count as untracked and stop the abort once more.
    if (auto reset = s.git({"reset", "-q"}, limit); !reset)
        return std::unexpected(std::move(reset.error()));
    return new_stash_entry(s, before);
}

std::string compact_now() {
    std::string t = now_timestamp();
    std::erase(t, '-');
    std::erase(t, ':');
    return t;
}

// Commits made on the detached HEAD of a stopped rebase (the person's
// resolutions, with "git rebase --continue" or "git commit") are on no
// branch: the abort would leave them to the reflog alone. Before it, every
// commit HEAD holds whose change the branch does not hold is kept under a
// ref. Replays that merely copy the branch's commits need no keeping; when
// git cannot tell, HEAD is kept all the same.
std::expected<std::optional<std::string>, GitRunError> keep_commits(
    Session& s, const fs::path& state_dir, const std::string& upstream) {
    const auto head = s.dirs() ? detail::read_head(*s.dirs()) : std::nullopt;
    if (!head || head->commit.empty() || head->commit == upstream || upstream.empty())
        return std::nullopt;
    std::vector<std::string> cherry{"cherry", upstream, head->commit};
    std::ifstream onto_file(state_dir / "onto");
    if (std::string onto; std::getline(onto_file, onto) && !onto.empty()) cherry.push_back(onto);
    const auto listed = s.git(cherry, s.options().command_limit);
    if (listed && !listed->starts_with('+') && !contains(*listed, "\n+")) return std::nullopt;
    const std::string ref = std::string(kept_ref_prefix) + compact_now() + "-" + head->commit.substr(0, 12);
    if (auto made = s.git({"update-ref", ref, head->commit}, s.options().command_limit); !made)
        return std::unexpected(std::move(made.error()));
    return ref;
}

// The state of a rebase that a git ended while it was writing it: git's own
// abort fails on it, and every later git would call the worktree "rebasing".
// It is ours (marked), so it goes, and HEAD goes back to where the rebase
// started: the branch, which a rebase moves only when it completes. The
// person's work was kept before.
std::expected<void, GitRunError> clear_broken_rebase(Session& s, const fs::path& state_dir,
                                                     const detail::RebaseMark& mark) {
    const auto limit = s.options().command_limit;
    (void)s.git({"rebase", "--quit"}, limit);
    std::error_code ec;
    if (fs::exists(state_dir, ec)) fs::remove_all(state_dir, ec);
    if (ec) return std::unexpected(GitRunError{GitRunError::Io{ec}});
    GitResult moved = mark.head_name.starts_with(branch_ref_prefix)
                          ? s.git({"symbolic-ref", "HEAD", mark.head_name}, limit)
                          : s.git({"update-ref", "--no-deref", "HEAD", mark.orig}, limit);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (auto reset = s.git({"reset", "-q", "--hard"}, limit); !reset)
        return std::unexpected(std::move(reset.error()));
    return {};
}

// Takes up the rebase that an earlier pull left stopped: keeps the person's
// work (once per stopped rebase, so aborts that run out of time pile up no
// entries of half-reset files) and the commits made on it, then aborts it.
std::expected<void, PullError> recover_marked(Session& s, const fs::path& state_dir,
                                              detail::RebaseMark mark, PullReport& report) {
    const auto& dirs = *s.dirs();
    if (!mark.kept) {
        auto kept = keep_work_before_abort(s);
        if (!kept) return recorded(s, git_failed(s, std::move(kept.error()), PullStep::Recover, report));
        mark.kept = kept->value_or("");
        (void)detail::write_rebase_mark(dirs, mark);
    }
    if (!mark.kept->empty()) report.kept_before_abort = *mark.kept;
    auto commits = keep_commits(s, state_dir, mark.orig.empty() ? mark.head_name : mark.orig);
    if (!commits) return recorded(s, git_failed(s, std::move(commits.error()), PullStep::Recover, report));
    report.kept_commits = *commits;

    const GrowingLimit abort_limit(s, abort_limit_name, s.options().abort_limit,
                                   s.options().max_abort_limit);
    const auto limit = abort_limit.current();
    auto aborted = s.git({"rebase", "--abort"}, limit);
    s.count_abort();
    if (!aborted && detail::rebase_state_dir(dirs)) {
        const bool timed_out = std::holds_alternative<GitRunError::Timeout>(aborted.error().kind);
        if (timed_out) {
            auto failure = git_failed(s, std::move(aborted.error()), PullStep::Recover, report);
            failure.error().limit = limit;
            failure.error().next_limit = abort_limit.ran_out(limit);
            return recorded(s, std::move(failure));
        }
        if (!is_nonzero(aborted.error()) || !detail::rebase_state_broken(state_dir))
            return recorded(s, git_failed(s, std::move(aborted.error()), PullStep::Recover, report));
        if (auto cleared = clear_broken_rebase(s, state_dir, mark); !cleared)
            return recorded(s, git_failed(s, std::move(cleared.error()), PullStep::Recover, report));
        report.cleared_broken_rebase = true;
    }
    abort_limit.succeeded();
    detail::remove_rebase_mark(dirs);
    report.recovered_rebase = true;
    return {};
}

std::string branch_shown(std::string_view ref) {
    if (ref.starts_with(branch_ref_prefix)) ref.remove_prefix(branch_ref_prefix.size());
    return "'" + std::string(ref) + "'";
}

// What the person may be doing in the worktree that a pull must not cross,
// and whether HEAD still names the branch the caller saw. A rebase that
// carries the pull's mark is the pull's own, to take up; the mark of a
// rebase the person has since finished or aborted is dropped.
std::expected<std::optional<detail::RebaseMark>, PullError> check_worktree(Session& s) {
    if (!s.dirs()) return std::nullopt;
    const auto& dirs = *s.dirs();
    const detail::Operation op = detail::operation_under_way(dirs);
    auto mark = detail::read_rebase_mark(dirs);
    std::optional<std::string> head_ref;
    if (op == detail::Operation::Rebase) {
        const auto state = detail::rebase_state_dir(dirs);
        if (!mark || !state || !detail::is_marked_rebase(*state, *mark))
            return refuse(PullError::Kind::OperationUnderWay, PullStep::Check,
                          detail::operation_message(op, shown(s)));
        head_ref = mark->head_name;
    } else {
        if (mark) detail::remove_rebase_mark(dirs);
        mark.reset();
        if (op != detail::Operation::None)
            return refuse(PullError::Kind::OperationUnderWay, PullStep::Check,
                          detail::operation_message(op, shown(s)));
        if (const auto head = detail::read_head(dirs)) head_ref = head->ref;
    }
    const auto& expected = s.options().head_branch;
    if (expected && head_ref != std::string(branch_ref_prefix) + *expected)
        return refuse(PullError::Kind::BranchChanged, PullStep::Check,
                      shown(s) + " is no longer on " + branch_shown(*expected) +
                          (head_ref && !head_ref->empty() ? " but on " + branch_shown(*head_ref) : "") +
                          "; nothing was pulled");
    return mark;
}

// The stash, narrowed to the person's files. Its failure is no reason to
// stop (a worktree with nothing to stash, a branch with no commit yet), but
// for want of a name to put on the entry, where a git needs one: the rebase
// would then refuse for the very changes the stash should have set aside,
// in words that hide why.
std::expected<void, PullError> stash(Session& s, PullReport& report) {
    const auto before = s.dirs() ? detail::stash_top(*s.dirs()) : std::nullopt;
    auto args = s.own_files_exclusion() ? with_own_files_left_out({"stash", "push", "--include-untracked"},
                                                                  s.own_files_exclusion())
                                        : std::vector<std::string>{"stash", "--include-untracked"};
    auto stashed = s.git(std::move(args), s.options().command_limit);
    if (!stashed && is_identity_error(stashed.error()))
        return recorded(s, git_failed(s, std::move(stashed.error()), PullStep::Stash, report));
    report.stashed = new_stash_entry(s, before);
    return {};
}

std::expected<void, PullError> fetch(Session& s, const std::string& branch, PullReport& report) {
    const GrowingLimit fetch_limit(s, fetch_limit_name, s.options().fetch_limit,
                                   s.options().max_fetch_limit);
    const auto limit = fetch_limit.current();
    auto fetched = s.git({"fetch", "origin", branch}, limit);
    if (!fetched) {
        auto failure = git_failed(s, std::move(fetched.error()), PullStep::Fetch, report);
        if (failure.error().kind == PullError::Kind::Timeout) {
            failure.error().limit = limit;
            failure.error().next_limit = fetch_limit.ran_out(limit);
        }
        return recorded(s, std::move(failure));
    }
    fetch_limit.succeeded();
    return {};
}

// The end of the pull: on a branch with no commit yet (a fresh "git init"
// with origin added) origin's branch is checked out, which keeps the
// person's files and refuses to overwrite one; otherwise the rebase, marked
// as the pull's own while it may stop.
std::expected<void, PullError> rebase(Session& s, const std::string& branch, PullReport& report) {
    const auto head = s.dirs() ? detail::read_head(*s.dirs()) : std::nullopt;
    const auto& expected = s.options().head_branch;
    if (expected && (!head || head->ref != std::string(branch_ref_prefix) + *expected))
        return refuse(PullError::Kind::BranchChanged, PullStep::Rebase,
                      shown(s) + " was switched to another branch during the pull; nothing was"
                                 " rebased",
                      report);
    const std::string upstream = "origin/" + branch;
    if (head && head->commit.empty() && head->ref.starts_with(branch_ref_prefix)) {
        auto checked = s.git({"checkout", "-q", "--no-track", "-b",
                              head->ref.substr(branch_ref_prefix.size()), upstream},
                             s.options().command_limit);
        s.record(checked);
        if (!checked) return git_failed(s, std::move(checked.error()), PullStep::Rebase, report);
        report.checked_out = true;
        return {};
    }
    std::optional<detail::RebaseMark> mark;
    if (s.dirs() && head) {
        mark = detail::RebaseMark{head->ref.empty() ? "detached HEAD" : head->ref, head->commit,
                                  detail::file_clock_now(), std::nullopt, std::nullopt};
        if (!detail::write_rebase_mark(*s.dirs(), *mark)) mark.reset();
    }
    auto rebased = s.git({"rebase", "-X", "theirs", upstream}, s.options().command_limit);
    const bool stopped = s.dirs() && detail::rebase_state_dir(*s.dirs());
    if (mark && stopped) {
        mark->stopped = detail::file_clock_now();
        (void)detail::write_rebase_mark(*s.dirs(), *mark);
    } else if (mark) {
        detail::remove_rebase_mark(*s.dirs());
    }
    s.record(rebased);
    if (rebased) return {};
    auto failure = git_failed(s, std::move(rebased.error()), PullStep::Rebase, report);
    if (stopped && is_nonzero(*failure.error().git) &&
        failure.error().kind == PullError::Kind::GitFailed) {
        failure.error().kind = PullError::Kind::Conflict;
        // For the person: which files wait for them.
        if (auto unmerged = s.git({"diff", "--name-only", "--diff-filter=U"}, s.options().command_limit)) {
            std::string_view names = *unmerged;
            while (!names.empty()) {
                const std::size_t end = std::min(names.find('\n'), names.size());
                if (end > 0) failure.error().conflicts.emplace_back(names.substr(0, end));
                names.remove_prefix(std::min(end + 1, names.size()));
            }
        }
    }
    return failure;
}

}  // namespace

std::string_view to_text(PullStep step) noexcept {
    switch (step) {
        case PullStep::Check: return "check";
        case PullStep::Recover: return "recover";
        case PullStep::Stash: return "stash";
        case PullStep::Fetch: return "fetch";
        case PullStep::Rebase: return "rebase";
    }
    return "check";
}

GitRunError to_git_run_error(const PullError& error) {
    if (error.git) return *error.git;
    return GitRunError{GitRunError::Nonzero{lossy_utf8("fatal: " + error.message + "\n"), 128, 0}};
}

std::optional<PullError> check_branch_name(std::string_view branch) {
    // The branch goes onto git's command line: a name such as
    // "--upload-pack=..." or "+a:b" would run a command or rewrite a local
    // branch. Refuse it before anything runs, as a fetch of it would fail.
    if (is_valid_branch_name(branch)) return std::nullopt;
    return PullError{PullError::Kind::InvalidBranch, PullStep::Check, std::nullopt,
                     shown_name(branch) + " is not a valid branch name", {}};
}

struct Pull::State {
    State(const PullRequest& request, const fs::path& home, std::optional<FileLock> held)
        : branch(request.branch), lock(std::move(held)),
          session(request.worktree, request.options, home, lock.has_value()) {}

    std::string branch;
    std::optional<FileLock> lock;
    Session session;
    /// The stopped rebase of an earlier pull, to take up.
    std::optional<detail::RebaseMark> ours;
    PullStep next = PullStep::Recover;
    bool finished = false;
    /// Recovery kept the person's work in this very pull.
    bool kept_work = false;
    PullReport report;
};

Pull::Pull(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Pull::Pull(Pull&& other) noexcept = default;
Pull& Pull::operator=(Pull&& other) noexcept = default;
Pull::~Pull() = default;

std::expected<Pull, PullError> Pull::start(const PullRequest& request) {
    if (auto refused = check_branch_name(request.branch)) return std::unexpected(std::move(*refused));
    // git would find the repository above a folder inside it, and the stash
    // would then sweep that repository's untracked files (the folder too).
    if (!detail::is_worktree_top(request.worktree))
        return refuse(PullError::Kind::NotWorktreeTop, PullStep::Check,
                      "'" + detail::path_text(request.worktree) +
                          "' is not the top level of a git worktree (no .git there)");
    // An unusable home must stop the pull before it changes the worktree,
    // not after the rebase when the outcome is recorded.
    const fs::path home = home_dir();

    std::optional<FileLock> lock;
    if (const auto file = Session::own_file_of(request.worktree, pull_lock_name)) {
        auto held = FileLock::acquire(*file, request.options.lock_wait);
        if (held) {
            lock.emplace(std::move(*held));
        } else if (held.error() == std::errc::timed_out) {
            return refuse(PullError::Kind::Busy, PullStep::Check,
                          std::string(busy_text.substr(7)) + "'" +
                              detail::path_text(request.worktree) + "' is still under way");
        }
        // A lock file that cannot be made (a read-only git directory) leaves
        // the pull unlocked rather than impossible; git says what else is wrong.
    }
    auto state = std::make_unique<State>(request, home, std::move(lock));
    auto ours = check_worktree(state->session);
    if (!ours) return std::unexpected(std::move(ours.error()));
    state->ours = std::move(*ours);
    return Pull(std::move(state));
}

std::expected<PullStep, PullError> Pull::next() {
    State& st = *state_;
    const PullStep step = st.next;
    std::expected<void, PullError> done;
    switch (step) {
        case PullStep::Check:
        case PullStep::Recover:
            if (st.ours) {
                st.kept_work = !st.ours->kept;
                done = recover_marked(st.session, *detail::rebase_state_dir(*st.session.dirs()),
                                      *st.ours, st.report);
            }
            st.next = PullStep::Stash;
            break;
        case PullStep::Stash:
            // Work that recovery has just kept leaves nothing to stash: a second
            // stash would only open git's window between snapshot and reset again.
            if (!st.kept_work) done = stash(st.session, st.report);
            st.next = PullStep::Fetch;
            break;
        case PullStep::Fetch:
            done = fetch(st.session, st.branch, st.report);
            st.next = PullStep::Rebase;
            break;
        case PullStep::Rebase:
            done = rebase(st.session, st.branch, st.report);
            st.finished = true;
            break;
    }
    if (!done) {
        st.finished = true;
        return std::unexpected(std::move(done.error()));
    }
    return step;
}

bool Pull::finished() const noexcept { return state_->finished; }

const PullReport& Pull::report() const noexcept { return state_->report; }

std::expected<PullReport, PullError> pull(const PullRequest& request) {
    auto started = Pull::start(request);
    if (!started) return std::unexpected(std::move(started.error()));
    while (!started->finished())
        if (auto step = started->next(); !step) return std::unexpected(std::move(step.error()));
    return started->report();
}

namespace detail {

std::expected<bool, GitRunError> recover_any_rebase(const fs::path& worktree,
                                                    const PullOptions& options) {
    if (!rebase_in_progress(worktree)) return false;
    Session s(worktree, options, std::nullopt, false);
    auto kept = keep_work_before_abort(s);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (const auto state = s.dirs() ? rebase_state_dir(*s.dirs()) : std::nullopt) {
        std::string orig;
        std::ifstream(*state / "orig-head") >> orig;
        if (auto commits = keep_commits(s, *state, orig); !commits)
            return std::unexpected(std::move(commits.error()));
    }
    auto aborted = s.git({"rebase", "--abort"}, options.abort_limit);
    count_aborted_rebase();
    // With the rebase still in place, the stash, fetch and rebase would fail
    // with texts that hide the cause; the abort's own error names it (a lock
    // file of another git, say).
    if (!aborted && rebase_in_progress(worktree)) return std::unexpected(std::move(aborted.error()));
    return true;
}

}  // namespace detail
}  // namespace kiv
