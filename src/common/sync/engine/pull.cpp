#include <kiv/fatal_error.hpp>
#include <kiv/sync/actions.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/rules.hpp>

// The pull as a caller drives it: the checks that start it under its lock,
// then its steps in order.
#include <future>
#include <utility>
#include <vector>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "file_lock/file_lock.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/engine/steps.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace detail;

std::string branch_shown(std::string_view ref) {
    if (ref.starts_with(branch_ref_prefix)) ref.remove_prefix(branch_ref_prefix.size());
    return shown_name(ref);
}

// What the person may be doing in the worktree that a pull must not cross,
// and whether HEAD still names the branch the caller saw. A rebase that
// carries the pull's mark is the pull's own, to take up; the mark of a
// rebase the person has since finished or aborted is dropped.
std::expected<std::optional<detail::RebaseMark>, PullError> check_worktree(Session& s, PullReport& report) {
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
        if (mark) {
            if (op == detail::Operation::None) report.kept_commits = keep_commits_left_on_no_branch(s, *mark);
            detail::remove_rebase_mark(dirs);
        }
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

}  // namespace

std::string_view to_text(PullStep step) noexcept {
    switch (step) {
        case PullStep::Check: return "check";
        case PullStep::Look: return "look";
        case PullStep::Restore: return "restore";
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
    std::vector<PullStep> plan;
    std::size_t at = 0;
    bool finished = false;
    /// Recovery kept the person's work in this very pull.
    bool kept_work = false;
    /// HEAD before the update, and the count of what arrived since.
    std::optional<std::string> old_head;
    std::future<std::optional<std::uint64_t>> arrived;
    /// Where the update left HEAD, when it moved it.
    std::optional<std::string> new_head;
    PullReport report;
};

namespace {

// The steps in their order: as pull_branch has them, or, for a pull that
// keeps the person's work in place, fetch first and set aside only what must.
std::vector<PullStep> plan_for(const PullOptions& o) {
    std::vector<PullStep> plan;
    if (o.skip_when_up_to_date || o.wait_for_person) plan.push_back(PullStep::Look);
    if (o.keep_work_in_place)
        plan.insert(plan.end(), {PullStep::Recover, PullStep::Fetch, PullStep::Rebase, PullStep::Restore});
    else
        plan.insert(plan.end(), {PullStep::Recover, PullStep::Stash, PullStep::Fetch, PullStep::Rebase});
    return plan;
}

}  // namespace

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
                      shown_name(detail::path_text(request.worktree)) +
                          " is not the top level of a git worktree (no .git there)");
    // An unusable home must stop the pull before it changes the worktree,
    // not after the rebase when the outcome is recorded.
    const fs::path home = home_dir();

    auto lock = take_pull_lock(request.worktree, request.options.lock_wait);
    if (!lock)
        return refuse(PullError::Kind::Busy, PullStep::Check,
                      std::string(busy_text.substr(7)) +
                          shown_name(detail::path_text(request.worktree)) + " is still under way");
    auto state = std::make_unique<State>(request, home, std::move(*lock));
    show_left_in_place(state->session);
    auto ours = check_worktree(state->session, state->report);
    if (!ours) {
        if (request.options.record_worktree)
            ours.error().done.not_recorded = record_worktree(state->session, state->report, &ours.error());
        return std::unexpected(std::move(ours.error()));
    }
    state->ours = std::move(*ours);
    state->plan = plan_for(request.options);
    return Pull(std::move(state));
}

std::expected<void, PullError> Pull::run(PullStep step) {
    State& st = *state_;
    Session& s = st.session;
    switch (step) {
        case PullStep::Look: {
            auto ended = look(s, st.branch, st.ours, st.report);
            if (!ended) return std::unexpected(std::move(ended.error()));
            st.finished = *ended;
            return {};
        }
        case PullStep::Check:
        case PullStep::Recover: {
            if (!st.ours) return {};
            // The person may have finished or aborted it since the checks
            // (while origin was asked): nothing is left to take up.
            const auto state = rebase_state_dir(*s.dirs());
            if (!state) {
                remove_rebase_mark(*s.dirs());
                st.ours.reset();
                return {};
            }
            st.kept_work = true;
            return recover_marked(s, *state, *st.ours, st.report);
        }
        case PullStep::Stash:
            // Work that recovery has just kept leaves nothing to stash: a second
            // stash would only open git's window between snapshot and reset again.
            if (st.kept_work) return {};
            return stash(s, st.report);
        case PullStep::Fetch: {
            auto fetched = fetch(s, st.branch, st.report);
            if (!fetched) return fetched;
            if (const auto head = s.dirs() ? read_head(*s.dirs()) : std::nullopt) st.old_head = head->commit;
            if (s.options().count_arrived) st.arrived = count_arrived(s, st.branch, st.old_head);
            return {};
        }
        case PullStep::Rebase: {
            // After a recovery a replay away from the worktree still has
            // nothing to stash; only the rebase in place would stash twice.
            auto updated = rebase(s, st.branch, st.report,
                                  s.options().keep_work_in_place && (!st.kept_work || s.options().replay_away));
            if (st.arrived.valid()) st.report.arrived = st.arrived.get();
            if (updated && s.dirs())
                if (const auto head = read_head(*s.dirs()); head && st.old_head && head->commit != *st.old_head)
                    st.new_head = head->commit;
            // A rebase refused before it began (a pre-rebase hook, a lock)
            // moved nothing: the work it set aside goes back at once.
            if (!updated && s.options().keep_work_in_place && updated.error().done.stashed &&
                !updated.error().done.restored && s.dirs() && !rebase_state_dir(*s.dirs())) {
                restore(s, st.old_head, updated.error().done);
                st.report = updated.error().done;
            }
            return updated;
        }
        case PullStep::Restore:
            restore(s, st.old_head, st.report);
            return {};
    }
    return {};
}

std::expected<PullStep, PullError> Pull::next() {
    State& st = *state_;
    // Past its last step a pull has nothing to run; reading on would read
    // past the plan.
    if (st.finished || st.at >= st.plan.size())
        throw FatalError("kiv::Pull::next called on a finished pull", "check finished() first");
    const PullStep step = st.plan[st.at++];
    auto done = run(step);
    if (st.at == st.plan.size()) st.finished = true;
    if (!done) st.finished = true;
    if (st.finished && st.session.options().record_worktree) {
        st.report.not_recorded = record_worktree(st.session, st.report, done ? nullptr : &done.error());
        // What the pull did to the branch, for 'kiv undo'; a record that
        // cannot be written leaves the pull as it is.
        if (done && st.new_head && st.old_head && !st.old_head->empty()) {
            const PullReport& r = st.report;
            (void)record_action(st.session.worktree(),
                                {KivAction::Kind::Pull, st.branch, *st.old_head, *st.new_head,
                                 r.stashed && !r.restored ? r.stashed : std::nullopt});
        }
        if (!done) done.error().done.not_recorded = st.report.not_recorded;
    }
    if (!done) return std::unexpected(std::move(done.error()));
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

}  // namespace kiv
