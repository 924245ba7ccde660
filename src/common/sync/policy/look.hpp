// What a look at origin decides, once origin has named its tip: pull, wait
// for the person, or nothing to do. Pure; thread-safe. Internal.
#pragma once

#include <optional>
#include <string>

namespace kiv {

/// What the look found, read by the caller from origin and the repository.
struct LookFacts {
    /// origin's tip of the branch, as it answered now.
    std::string tip;
    /// A rebase the pull itself left stopped stands, onto this commit
    /// (empty when its state names none).
    std::optional<std::string> stopped_onto;
    /// The caller's policies (PullOptions).
    bool wait_for_person = false;
    bool skip_when_up_to_date = false;
    /// What the repository holds: origin's tip as fetched last, and HEAD's
    /// commit (empty on a branch with no commit yet).
    std::optional<std::string> fetched_tip;
    std::optional<std::string> head;
    /// HEAD and origin's tip when HEAD was last found to hold that tip
    /// ("HEAD TIP"), or empty.
    std::string remembered;
};

enum class LookDecision {
    /// Something to do: go on with the pull.
    Pull,
    /// The stopped rebase is still on origin's tip: the person's turn.
    WaitForRebase,
    /// HEAD holds origin's tip: nothing to pull.
    UpToDate,
    /// HEAD may hold origin's tip through commits of its own; only git can
    /// say (merge-base --is-ancestor TIP HEAD).
    AskGit,
};

[[nodiscard]] LookDecision decide_look(const LookFacts& facts);

}  // namespace kiv
