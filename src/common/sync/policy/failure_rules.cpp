/*
 * Sorts a failed pull by its kind and git's error text, then picks how a watch answers it.
 * waits_for_person feeds both failure_outcome and decide_watch_failure, so a kind added there
 * changes both. No state is kept here; the count of collisions comes in as an argument.
 */
#include <kiv/sync/failure_rules.hpp>
#include <kiv/sync/rules.hpp>

namespace kiv {

using Kind = PullError::Kind;

bool is_bad_input(Kind kind) noexcept {
    return kind == Kind::InvalidBranch || kind == Kind::NotAWorktree || kind == Kind::NotWorktreeTop ||
           kind == Kind::DetachedHead || kind == Kind::NoOrigin || kind == Kind::NoSuchEntry ||
           kind == Kind::NoSuchBranch;
}

bool waits_for_person(Kind kind) noexcept {
    return kind == Kind::Conflict || kind == Kind::OperationUnderWay || kind == Kind::WaitingForPerson ||
           kind == Kind::WaitingForEdits || kind == Kind::CommitsConflict;
}

std::string_view failure_outcome(Kind kind) noexcept {
    // Both kinds also pass waits_for_person, so they must be picked out first or they would read
    // "waiting".
    if (kind == Kind::Conflict || kind == Kind::CommitsConflict) return "conflict";
    return waits_for_person(kind) ? "waiting" : "failed";
}

bool is_lock_collision(const PullError& error) noexcept {
    if (!error.git || error.kind != Kind::GitFailed) return false;
    // Null for a timeout or failed start, which leave no stderr text to match.
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.git->kind);
    return nz != nullptr && is_ref_lock_collision(nz->stderr_text);
}

bool looks_again_soon(std::uint32_t collisions) noexcept { return collisions <= lock_retries_soon; }

bool exec_hears_of(std::string_view outcome) noexcept {
    // Any other word passes, "failed" and "conflict" included.
    return outcome != "up-to-date" && outcome != "waiting";
}

WatchFailureDecision decide_watch_failure(const PullError& error, bool branch_named, bool kiv_commits) noexcept {
    // Without the time of the save there is nothing to wait out: it is told
    // as any other wait for the person, unless kiv commits it itself.
    if (error.kind == Kind::WaitingForEdits && error.edited_at) return {WatchResponse::WaitForSaves, false, false};
    if (error.kind == Kind::WaitingForEdits && kiv_commits) return {WatchResponse::LeftToCommit, false, false};
    // With a named branch this falls through to Report.
    if (error.kind == Kind::NoSuchBranch && !branch_named) return {WatchResponse::NothingToPull, false, false};
    // Must precede the last return, which would report a collision as a plain failure.
    if (is_lock_collision(error)) return {WatchResponse::RetrySoon, false, false};
    if (waits_for_person(error.kind))
        return {WatchResponse::WaitForPerson, error.kind != Kind::WaitingForEdits, true};
    return {WatchResponse::Report, false, true};
}

}  // namespace kiv
