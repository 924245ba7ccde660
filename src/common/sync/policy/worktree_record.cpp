#include "sync/policy/worktree_record.hpp"

#include <chrono>

#include <kiv/sync/failure_rules.hpp>

#include "sync/policy/outcome.hpp"

namespace kiv {

using Kind = PullError::Kind;

bool records_worktree_outcome(const PullError* error) {
    if (error == nullptr || waits_for_person(error->kind)) return true;
    const bool nothing_to_pull = error->kind == Kind::NoSuchBranch && error->step == PullStep::Look;
    // Another git held a ref for a moment: the pull is tried again soon,
    // and the worktree is as well as it was.
    if (is_lock_collision(*error)) return false;
    return error->git && error->kind != Kind::NoOrigin && error->kind != Kind::GitMissing && !nothing_to_pull;
}

void apply_worktree_outcome(WorktreeRecord& r, const WorktreeOutcome& outcome, std::string_view now_text) {
    const std::string now(now_text);
    const PullReport& report = outcome.report;
    const PullError* error = outcome.error;
    if (error == nullptr) {
        // A push that stopped stays stopped until the person resumes it,
        // whatever the pulls do. An idle look at a well worktree writes
        // nothing, once the record holds a success: the first look that
        // found nothing new is one, or status would say "none yet".
        if (report.skipped && r.last_success_ts &&
            r == WorktreeRecord{WorktreeState::Ok, 0, r.last_attempt_ts, r.last_success_ts, r.last_arrived, {}, {},
                                {}, {}, {}, r.push_stopped_ts, r.push_stopped_reason})
            return;
        const auto arrived = report.skipped ? r.last_arrived : report.arrived;
        r = WorktreeRecord{WorktreeState::Ok, 0, now, now, arrived, {}, {}, {}, {}, {}, r.push_stopped_ts,
                           r.push_stopped_reason};
        return;
    }
    r.last_attempt_ts = now;
    if (error->git) {
        r.last_failure_ts = now;
        r.last_failure_reason = failure_reason(*error->git);
    }
    if (waits_for_person(error->kind)) {
        r.state = WorktreeState::Waiting;
        r.waiting_tip = report.origin_tip;
        // A stopped rebase is said the same way whoever stopped it; every
        // other wait keeps the words it was refused with.
        const bool stopped_rebase = error->kind == Kind::Conflict || error->kind == Kind::WaitingForPerson;
        r.waiting_for = stopped_rebase ? "a rebase stopped in " + outcome.shown_worktree : error->message;
        r.next_retry_after_ts.reset();
        if (error->kind == Kind::Conflict && outcome.stopped_onto) r.waiting_tip = outcome.stopped_onto;
        return;
    }
    r.waiting_tip.reset();
    r.waiting_for.reset();
    if (error->kind == Kind::RemoteMissing) {
        r.state = WorktreeState::Failing;
        r.next_retry_after_ts = next_retry_time(now, std::chrono::days(1));
        return;
    }
    r.state = WorktreeState::Retrying;
    saturating_increment(r.consecutive_failures);
    r.next_retry_after_ts = next_retry_time(now, retry_delay(r.consecutive_failures - 1));
}

}  // namespace kiv
