#include <kiv/sync/notify_rules.hpp>

namespace kiv {

namespace {

bool went_through(std::string_view outcome) {
    return outcome == "arrived" || outcome == "up-to-date" || outcome == "recovered";
}

}  // namespace

NoticeDecision decide_notice(const NoticeMemory& memory, std::string_view outcome, std::string_view message,
                             std::optional<RecordedFailures> recorded) {
    NoticeDecision d{std::nullopt, memory};
    NoticeMemory& m = d.memory;
    if (outcome == "failed") {
        m.failures_in_row = recorded ? recorded->in_row : m.failures_in_row + 1;
        // A worktree tried once a day would take days to fail three times.
        const bool failing = recorded && recorded->failing;
        if ((failing || m.failures_in_row >= failures_worth_a_notice) && !m.told_failing) {
            m.told_failing = true;
            d.notice = NoticeKind::KeepsFailing;
        }
        return d;
    }
    if (outcome == "push-refused") {
        if (m.push_stop_told != message) d.notice = NoticeKind::PushStopped;
        m.push_stop_told = std::string(message);
        return d;
    }
    // A push that went out means pushing was taken up again: a later
    // refusal is news.
    if (outcome == "pushed") {
        m.push_stop_told.reset();
        return d;
    }
    const bool conflict = outcome == "conflict";
    // origin answered: the run of failures is over.
    if (conflict || outcome == "waiting" || went_through(outcome)) {
        // Said only to a person who was told it kept failing; a conflict
        // says enough by itself.
        if (m.told_failing && went_through(outcome)) d.notice = NoticeKind::InStepAgain;
        m.failures_in_row = 0;
        m.told_failing = false;
    }
    if (conflict) {
        if (m.conflict_told != message) d.notice = NoticeKind::Conflict;
        m.conflict_told = std::string(message);
    } else if (went_through(outcome)) {
        m.conflict_told.reset();
    }
    return d;
}

NoticeUrgency notice_urgency(NoticeKind kind) noexcept {
    return kind == NoticeKind::Conflict || kind == NoticeKind::PushStopped ? NoticeUrgency::Critical
                                                                          : NoticeUrgency::Normal;
}

std::string notice_title(NoticeKind kind, std::string_view worktree_name) {
    std::string title;
    switch (kind) {
        case NoticeKind::Conflict: title = "kiv: a conflict waits for you"; break;
        case NoticeKind::PushStopped: title = "kiv: pushes stopped"; break;
        case NoticeKind::KeepsFailing: title = "kiv: pulls keep failing"; break;
        case NoticeKind::InStepAgain: title = "kiv: in step again"; break;
    }
    if (!worktree_name.empty()) title += " in " + std::string(worktree_name);
    return title;
}

}  // namespace kiv
