// What the replay and the update of the worktree share: a git failure
// recorded as the pull's, a command whose non-zero exit is a failure, and
// objects read by name in one git. Each works through the pull's Session,
// on its thread. Internal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <kiv/sync/pull_types.hpp>

#include "sync/engine/session.hpp"

namespace kiv::detail {

/// The failure at `step`, sorted into its kind and recorded.
[[nodiscard]] std::unexpected<PullError> failed(Session& s, GitRunError error, PullReport& report,
                                                PullStep step = PullStep::Rebase);

/// `out`, with a non-zero exit taken as a failure in git's words.
[[nodiscard]] std::expected<GitOutput, GitRunError> must(std::expected<GitOutput, GitRunError> out);

/// Objects by name, in one git: "<name> missing" leaves a gap.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, GitRunError> read_objects(
    Session& s, const std::vector<std::string>& names);

}  // namespace kiv::detail
