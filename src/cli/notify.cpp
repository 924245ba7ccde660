#include "cli/notify.hpp"

#include <kiv/settings_store/preferences.hpp>
#include <kiv/text/shown.hpp>

namespace kiv::cli {

void Notifier::hear(const Event& e) {
    if (!enabled_) return;
    const NoticeDecision d = decide_notice(memory_, e.outcome, e.message);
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
