// The failure and retry bookkeeping of pulls in the settings store: what
// the last pull's outcome was, and how many stopped rebases were aborted.
// Each call locks the settings file for its read-modify-write.
#pragma once

#include <expected>
#include <string>

#include <kiv/git/run_git.hpp>

namespace kiv {

/// Raises the stored recovered_aborts by one (saturating) under the settings
/// lock; a save error is dropped.
void count_aborted_rebase();

/// Applies the outcome at the current time to the stored record under the
/// settings lock; a save error is dropped.
void record_pull_outcome(const std::expected<std::string, GitRunError>& result);

}  // namespace kiv
