/*
 * Finishes a pull by sending a waiting commit of kiv's to origin. Three questions come first, each
 * able to end the run: is this branch the shared one, does a commit of kiv's wait, and is
 * something holding it back. Only then is one push round run, and its outcome told on standard
 * output when it went, on standard error when it did not.
 */
#include "cli/pull_shared.hpp"

#include <iostream>

#include <kiv/sync/share.hpp>
#include <kiv/sync/share_wait.hpp>
#include <kiv/text/shown.hpp>


namespace kiv::cli {

void push_after_pull(const PullTarget& target, bool json, bool quiet) {
    const auto facts = read_share_facts(target.top, query_limit);
    if (!facts || !facts->setting.on || facts->facts.branch != target.branch) return;
    const auto own = own_commit_unpushed(target.top, target.branch, query_limit);
    // Two layers are tested: the outer is empty when the query failed, the inner when no commit
    // waits. Past this line `**own` can be read.
    if (!own || !*own) return;
    // What cannot go is said, not tried: a refused push stays refused until
    // the person lets it go again.
    if (const auto waits = own_commit_waits(target.top, target.branch, query_limit); waits && *waits) {
        if (json) return;
        std::cerr << "note: " << shown_text((*waits)->text) << '\n';
        if (!(*waits)->hint.empty()) std::cerr << "hint: " << shown_text((*waits)->hint) << '\n';
        return;
    }
    // The person's pull just ran: origin moving again meanwhile is left to
    // the next one.
    const PushRound round = push_round({.worktree = target.top, .limit = std::chrono::seconds(120)}, [] { return false; });
    // Tested after the round, so with `json` the push still happens and only the telling is left
    // out.
    if (json) return;
    if (round.pushed && round.pushed->pushed) {
        if (!quiet)
            std::cout << "pushed " << shown_name(target.branch) << " to origin: "
                      << (round.pushed->before ? short_commit(*round.pushed->before) + ".." : std::string())
                      << short_commit(*round.pushed->pushed) << " (kiv's commit " << short_commit(**own)
                      << " waited to go)\n";
    } else if (round.stopped) {
        std::cerr << "note: kiv's commit " << short_commit(**own) << " waits to go to origin: pushes stopped since"
                  << " origin refused: " << shown_text(*round.stopped) << "\nhint: " << refused_push_hint() << '\n';
    } else if (round.error) {
        std::cerr << "note: kiv's commit " << short_commit(**own) << " waits to go to origin: "
                  << shown_text(round.error->message) << '\n';
    }
}

}  // namespace kiv::cli
