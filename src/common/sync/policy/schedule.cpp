#include <kiv/sync/schedule.hpp>
#include <kiv/sync/settle.hpp>

#include <algorithm>

#include <kiv/text/timestamp.hpp>

#include "sync/policy/outcome.hpp"

namespace kiv {
namespace {

using std::chrono::sys_seconds;

std::optional<sys_seconds> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

}  // namespace

NextPull next_pull_time(const SyncSettings& record, std::optional<sys_seconds> last_attempt,
                        sys_seconds now, std::chrono::seconds interval) {
    // With no earlier attempt the pull is due at once.
    NextPull next{last_attempt ? *last_attempt + interval : now, WaitReason::Interval};
    const sys_seconds latest = now + failing_wait;
    const auto wait_until = [&](sys_seconds at, WaitReason reason) {
        // However far ahead a stored time lies, it holds the pull back no longer than failing_wait
        // from now. A wait can only move the due time later, and on a tie the earlier reason
        // stays.
        at = std::min(at, latest);
        if (at > next.at) next = {at, reason};
    };
    if (const auto retry = parsed(record.next_retry_after_ts))
        wait_until(*retry, WaitReason::RetrySchedule);
    if (record.state == SyncState::Failing) {
        std::optional<sys_seconds> since = parsed(record.last_failure_ts);
        // The wait runs from the later of the recorded failure and the last attempt, so a fresh
        // attempt restarts it.
        if (last_attempt) since = since ? std::max(*since, *last_attempt) : *last_attempt;
        if (since) wait_until(*since + failing_wait, WaitReason::Failing);
    }
    return next;
}

NextPull next_pull_time(const WorktreeRecord& record, std::optional<sys_seconds> last_attempt,
                        sys_seconds now, std::chrono::seconds interval) {
    NextPull next{last_attempt ? *last_attempt + interval : now, WaitReason::Interval};
    if (const auto retry = parsed(record.next_retry_after_ts)) {
        const sys_seconds at = std::min(*retry, now + failing_wait);
        // Here the Failing state only changes the reason given; the time still comes from the
        // retry timestamp.
        const auto reason =
            record.state == WorktreeState::Failing ? WaitReason::Failing : WaitReason::RetrySchedule;
        if (at > next.at) next = {at, reason};
    }
    return next;
}

WorktreeRecord with_start_failures(WorktreeRecord record, const StartFailures& failures) {
    if (failures.count == 0) return record;
    const sys_seconds retry = failures.last + retry_delay(failures.count - 1);
    const auto stored = parsed(record.next_retry_after_ts);
    record.state = WorktreeState::Retrying;
    record.consecutive_failures = failures.count;
    record.next_retry_after_ts = format_timestamp(stored ? std::max(*stored, retry) : retry);
    return record;
}

WatchDecision decide_watch(const WatchInputs& in) {
    if (!in.arrived && !in.person_must_act) {
        if (in.sync_now) return {WatchAction::Look, in.now, WaitReason::Interval};
        const NextPull due = next_pull_time(in.record, in.last_attempt, in.now, in.interval);
        if (due.at > in.now) return {WatchAction::Wait, due.at, due.reason};
        return {WatchAction::Look, in.now, WaitReason::Interval};
    }
    const sys_seconds next_tick = in.now + in.interval;
    if (in.person_must_act) return {WatchAction::WaitForPerson, next_tick, WaitReason::Interval};
    if (!*in.arrived) return {WatchAction::Wait, next_tick, WaitReason::Interval};
    // A file saved moments ago may still be being written: the stash would
    // take half of it.
    const std::chrono::system_clock::time_point now = in.now;
    const Settled saves = settle_state(in.newest_edit, now, now, in.settle);
    if (!saves.settled)
        return {WatchAction::WaitForEdits, std::chrono::ceil<std::chrono::seconds>(saves.until), WaitReason::Interval};
    return {WatchAction::Pull, in.now, WaitReason::Interval};
}

bool is_origin_unreachable(const PullError& error) noexcept {
    if (error.step != PullStep::Look && error.step != PullStep::Fetch) return false;
    if (error.kind == PullError::Kind::Timeout) return true;
    if (error.kind != PullError::Kind::GitFailed || !error.git) return false;
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.git->kind);
    if (nz == nullptr) return false;
    // git's and curl's words, and ssh's when its connection fails (which
    // also ends in "Could not read from remote repository", as a refused
    // key does: that one is left out by its own words).
    for (std::string_view words :
         {"Could not resolve host", "Could not resolve hostname", "Temporary failure in name resolution",
          "Name or service not known", "Connection refused", "Connection timed out", "Connection reset",
          "Network is unreachable", "No route to host", "Failed to connect", "Operation timed out",
          "Couldn't connect to server", "Connection closed by remote host"})
        if (nz->stderr_text.find(words) != std::string::npos) return true;
    return false;
}

NudgeResponse respond_to_nudge(Nudge nudge, WorktreeState state, bool origin_unreachable) noexcept {
    const bool failing = state == WorktreeState::Retrying || state == WorktreeState::Failing;
    switch (nudge) {
        case Nudge::Awake:
            if (state == WorktreeState::Failing || (failing && !origin_unreachable))
                return NudgeResponse::KeepSchedule;
            return NudgeResponse::LookAfterJitter;
        case Nudge::Saved:
            return failing && origin_unreachable ? NudgeResponse::LookNow : NudgeResponse::KeepSchedule;
        case Nudge::PersonPulled:
            // The person's pull reached origin: the back-off is out of date.
            return failing ? NudgeResponse::LookNow : NudgeResponse::KeepSchedule;
    }
    return NudgeResponse::KeepSchedule;
}

std::string span_text(std::chrono::seconds span) {
    using namespace std::chrono;
    if (span < seconds::zero()) span = -span;
    if (span < minutes(1)) return std::to_string(span.count()) + " s";
    if (span < hours(1)) return std::to_string(duration_cast<minutes>(span).count()) + " min";
    // Units are cut, not rounded: 119 s reads "1 min". Hours run up to 47, so the days text starts
    // at "2 days" and needs no singular.
    if (span < days(2)) return std::to_string(duration_cast<hours>(span).count()) + " h";
    return std::to_string(duration_cast<days>(span).count()) + " days";
}

}  // namespace kiv
