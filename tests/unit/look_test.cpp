// What a look at origin decides from what it found.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sync/policy/look.hpp"

namespace {

using kiv::LookDecision;
using kiv::LookFacts;

TEST(DecideLook, PullWaitOrNothingToDo) {
    // The starting point: origin's tip is the one last fetched, HEAD is another commit, no rebase
    // is stopped and nothing is remembered. Equal names alone cannot show whether HEAD contains
    // the tip, so this gives AskGit.
    const LookFacts idle{"tip", std::nullopt, true, true, "tip", "head", ""};
    struct Case {
        const char* name;
        LookFacts facts;
        LookDecision decision;
    };
    // Changes a copy, so rows do not affect each other and each one shows what its own change does
    // to the AskGit of the starting point.
    const auto with = [&](auto change) {
        LookFacts f = idle;
        change(f);
        return f;
    };
    // The remembered text is HEAD and tip with a space between: "head tip" fits the facts and
    // saves asking git, "old tip" belongs to another HEAD and is ignored. An empty HEAD means no
    // commit yet and a missing one could not be read; both lead to a pull.
    const Case cases[] = {
        {"HEAD on origin's tip", with([](LookFacts& f) { f.head = "tip"; }), LookDecision::UpToDate},
        {"HEAD remembered to hold the tip", with([](LookFacts& f) { f.remembered = "head tip"; }),
         LookDecision::UpToDate},
        {"a remembered pair of another HEAD", with([](LookFacts& f) { f.remembered = "old tip"; }),
         LookDecision::AskGit},
        {"commits of the branch's own: only git can say", idle, LookDecision::AskGit},
        {"origin moved since the last fetch", with([](LookFacts& f) { f.fetched_tip = "older"; }),
         LookDecision::Pull},
        {"never fetched", with([](LookFacts& f) { f.fetched_tip.reset(); }), LookDecision::Pull},
        {"a branch with no commit yet", with([](LookFacts& f) { f.head = ""; }), LookDecision::Pull},
        {"HEAD unreadable", with([](LookFacts& f) { f.head.reset(); }), LookDecision::Pull},
        {"a caller that always pulls", with([](LookFacts& f) { f.skip_when_up_to_date = false; }),
         LookDecision::Pull},
        {"a stopped rebase on origin's tip waits", with([](LookFacts& f) { f.stopped_onto = "tip"; }),
         LookDecision::WaitForRebase},
        {"a stopped rebase, origin moved on", with([](LookFacts& f) { f.stopped_onto = "older"; }),
         LookDecision::Pull},
        {"a stopped rebase whose state names nothing", with([](LookFacts& f) { f.stopped_onto = ""; }),
         LookDecision::Pull},
        {"a stopped rebase, for a caller that takes it up",
         with([](LookFacts& f) {
             f.stopped_onto = "tip";
             // With stopped_onto alone the answer would be WaitForRebase, as in the earlier row.
             // This second change turns it into Pull.
             f.wait_for_person = false;
         }),
         LookDecision::Pull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::decide_look(c.facts), c.decision);
    }
}

}  // namespace
