// The bookkeeping of pulls on a settings file the caller resolved: each call
// locks the file for its read-modify-write. Internal.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <kiv/git/run_git.hpp>

namespace kiv {

/// record_pull_outcome on the settings file at `file`.
void record_pull_outcome_at(const std::filesystem::path& file,
                            const std::expected<std::string, GitRunError>& result);

/// count_aborted_rebase on the settings file at `file`.
void count_aborted_rebase_at(const std::filesystem::path& file);

}  // namespace kiv
