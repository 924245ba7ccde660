// Which of a watch's events reach the desktop: each row is a run of events
// as one watch tells them, and the notices that run must give, in order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <kiv/sync/notify_rules.hpp>

namespace {

using kiv::NoticeKind;

// One event given to decide_notice, with the notice it must give; an empty `notice` means the
// event has to stay silent.
struct Told {
    const char* outcome;
    // For "conflict" and "push-refused" the words decide whether the event is news: the same words
    // stay silent, new words are told. For "failed" they do not, so a fourth failure in other
    // words gives nothing.
    const char* message;
    std::optional<NoticeKind> notice;
    // The failure count from the record, and whether the worktree is tried only once a day. A
    // count of 5 makes the watch's first failure tell at once, and so does a count of 1 with the
    // flag set. Left empty, the watch goes by its own count.
    std::optional<kiv::RecordedFailures> recorded = std::nullopt;
};

// What a notice depends on is carried from event to event in the memory, so the order within a run
// matters. In the run of two failures, "recovered" and three more failures, the count starts again
// in the middle and only the sixth event tells KeepsFailing.
TEST(NotifyRules, EachNoticeIsToldOncePerOccurrence) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* name;
        std::vector<Told> run;
    };
    // The rows also fix what ends an occurrence. "waiting" does not make the same conflict news
    // again, but "recovered" does; "arrived" leaves a refused push remembered, but "pushed" clears
    // it. A conflict told after KeepsFailing also drops the pending InStepAgain, so the
    // "recovered" that follows is silent.
    const Case cases[] = {
        {"what arrived, and what kiv committed and pushed, is no notice",
         {{"arrived", "2 commits", none}, {"committed", "c", none}, {"pushed", "p", none},
          {"held-back", "h", none}, {"up-to-date", "", none}, {"recovered", "r", none}}},
        {"a conflict, once however often it is told",
         {{"conflict", "a rebase stopped", NoticeKind::Conflict}, {"waiting", "still stopped", none},
          {"conflict", "a rebase stopped", none}}},
        {"another conflict is news",
         {{"conflict", "a rebase stopped on a.txt", NoticeKind::Conflict},
          {"conflict", "your commits conflict on b.txt", NoticeKind::Conflict}}},
        {"the same conflict after a pull went through is a new one",
         {{"conflict", "c", NoticeKind::Conflict}, {"recovered", "r", none}, {"conflict", "c", NoticeKind::Conflict}}},
        {"the person's own operation is theirs to know", {{"waiting", "a rebase of yours", none}}},
        {"two failures are a passing fault", {{"failed", "f", none}, {"failed", "f", none}, {"arrived", "a", none}}},
        {"the third failure in a row, and no more",
         {{"failed", "f", none}, {"failed", "f", none}, {"failed", "f", NoticeKind::KeepsFailing},
          {"failed", "f", none}, {"failed", "other words", none}}},
        {"in step again, only after the person was told of failures",
         {{"failed", "f", none}, {"failed", "f", none}, {"failed", "f", NoticeKind::KeepsFailing},
          {"up-to-date", "", NoticeKind::InStepAgain}, {"arrived", "a", none}}},
        {"a pull that went through starts the count again",
         {{"failed", "f", none}, {"failed", "f", none}, {"recovered", "r", none}, {"failed", "f", none},
          {"failed", "f", none}, {"failed", "f", NoticeKind::KeepsFailing}}},
        {"a conflict after failures says enough by itself",
         {{"failed", "f", none}, {"failed", "f", none}, {"failed", "f", NoticeKind::KeepsFailing},
          {"conflict", "c", NoticeKind::Conflict}, {"recovered", "r", none}}},
        {"a wait for the person ends a run of failures",
         {{"failed", "f", none}, {"failed", "f", none}, {"waiting", "w", none}, {"failed", "f", none}}},
        {"pushes stopped, once while they stay stopped",
         {{"push-refused", "denied", NoticeKind::PushStopped}, {"arrived", "a", none},
          {"push-refused", "denied", none}, {"push-refused", "expired", NoticeKind::PushStopped}}},
        {"a watch started where pulls failed before tells at its first failure, once",
         {{"failed", "f", NoticeKind::KeepsFailing, kiv::RecordedFailures{5, false}},
          {"failed", "f", none, kiv::RecordedFailures{6, false}}}},
        {"the record's count where it is short of three",
         {{"failed", "f", none, kiv::RecordedFailures{1, false}}, {"failed", "f", none, kiv::RecordedFailures{2, false}},
          {"failed", "f", NoticeKind::KeepsFailing, kiv::RecordedFailures{3, false}}}},
        {"a worktree tried once a day is failing at once",
         {{"failed", "f", NoticeKind::KeepsFailing, kiv::RecordedFailures{1, true}},
          {"up-to-date", "", NoticeKind::InStepAgain}}},
        {"a record that could not be read leaves the watch's own count",
         {{"failed", "f", none, kiv::RecordedFailures{1, false}}, {"failed", "f", none},
          {"failed", "f", NoticeKind::KeepsFailing}}},
        {"a push that went out makes the next refusal news",
         {{"push-refused", "denied", NoticeKind::PushStopped}, {"pushed", "p", none},
          {"push-refused", "denied", NoticeKind::PushStopped}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh memory stands for a watch that has just started, so no row depends on the rows
        // before it.
        kiv::NoticeMemory memory;
        for (std::size_t i = 0; i < c.run.size(); ++i) {
            const Told& told = c.run[i];
            SCOPED_TRACE("event " + std::to_string(i) + ": " + told.outcome);
            const kiv::NoticeDecision d = kiv::decide_notice(memory, told.outcome, told.message, told.recorded);
            EXPECT_EQ(d.notice, told.notice);
            // Without carrying the memory on, each event would look like the first of its run: the
            // watch's own count would never reach three, and a repeated conflict would be told
            // again.
            memory = d.memory;
        }
    }
}

// Conflict and PushStopped stay until the person acts, so they are Critical; the news of failing
// or recovered pulls is Normal.
TEST(NotifyRules, WhatWaitsForThePersonIsUrgent) {
    struct Case {
        NoticeKind kind;
        kiv::NoticeUrgency urgency;
        const char* title;
    };
    const Case cases[] = {
        {NoticeKind::Conflict, kiv::NoticeUrgency::Critical, "kiv: a conflict waits for you in notes"},
        {NoticeKind::PushStopped, kiv::NoticeUrgency::Critical, "kiv: pushes stopped in notes"},
        {NoticeKind::KeepsFailing, kiv::NoticeUrgency::Normal, "kiv: pulls keep failing in notes"},
        {NoticeKind::InStepAgain, kiv::NoticeUrgency::Normal, "kiv: in step again in notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(kiv::notice_urgency(c.kind), c.urgency);
        EXPECT_EQ(kiv::notice_title(c.kind, "notes"), c.title);
    }
    // With no worktree name the joining " in " has to go as well, or the title would end in a
    // dangling word.
    EXPECT_EQ(kiv::notice_title(NoticeKind::InStepAgain, ""), "kiv: in step again");
}

}  // namespace
