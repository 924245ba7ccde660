#include "sync/policy/look.hpp"

namespace kiv {

LookDecision decide_look(const LookFacts& f) {
    if (f.stopped_onto)
        return f.wait_for_person && *f.stopped_onto == f.tip ? LookDecision::WaitForRebase : LookDecision::Pull;
    if (!f.skip_when_up_to_date) return LookDecision::Pull;
    // Not fetched yet, or no commit to hold it: the fetch must run.
    if (f.fetched_tip != f.tip || !f.head || f.head->empty()) return LookDecision::Pull;
    if (*f.head == f.tip || f.remembered == *f.head + " " + f.tip) return LookDecision::UpToDate;
    return LookDecision::AskGit;
}

}  // namespace kiv
