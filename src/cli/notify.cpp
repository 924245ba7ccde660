#include "cli/notify.hpp"

#include <kiv/settings_store/preferences.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/worktree_key.hpp>
#include <kiv/text/shown.hpp>

namespace kiv::cli {

namespace {

// The pull records its failure before the watch tells it: the record
// counts the failures across restarts of the watch, and knows the worktree
// kiv tries only once a day. Read for a failure only, at most once a look.
std::optional<RecordedFailures> recorded_failures(const Event& e) {
    if (e.outcome != "failed") return std::nullopt;
    const WorktreeRecords records = load_worktree_records();
    const auto it = records.find(worktree_key(e.worktree));
    if (it == records.end()) return std::nullopt;
    return RecordedFailures{it->second.consecutive_failures, it->second.state == WorktreeState::Failing};
}

}  // namespace

void Notifier::hear(const Event& e) {
    if (!enabled_) return;
    const NoticeDecision d = decide_notice(memory_, e.outcome, e.message, recorded_failures(e));
    memory_ = d.memory;
    // Read when a notice is due, which is seldom: turned off in the
    // settings, it is off for the watches already running too.
    if (!d.notice || !load_preferences().notifications) return;
    // The folder's name is enough among a person's few worktrees; the body
    // says the rest as the watch's own line does.
    desktop_.notify({notice_title(*d.notice, shown_path(e.worktree.filename())), e.message,
                     notice_urgency(*d.notice)});
}

}  // namespace kiv::cli
