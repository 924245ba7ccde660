#include "cli/notify.hpp"

#include <kiv/text/shown.hpp>

namespace kiv::cli {

void Notifier::hear(const Event& e) {
    if (!enabled_) return;
    const NoticeDecision d = decide_notice(memory_, e.outcome, e.message);
    memory_ = d.memory;
    if (!d.notice) return;
    // The folder's name is enough among a person's few worktrees; the body
    // says the rest as the watch's own line does.
    desktop_.notify({notice_title(*d.notice, shown_path(e.worktree.filename())), e.message,
                     notice_urgency(*d.notice)});
}

}  // namespace kiv::cli
