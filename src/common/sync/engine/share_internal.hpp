// What the files of a shared branch's work have in common: how a commit of
// kiv's and a push report a failure. Internal to the engine; free functions
// with no state, safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/share.hpp>

namespace kiv::detail {

inline std::unexpected<ShareError> share_failed(ShareError::Kind kind, std::string message,
                                                std::optional<GitRunError> git = std::nullopt) {
    return std::unexpected(ShareError{kind, std::nullopt, std::move(message), std::move(git)});
}

inline std::unexpected<ShareError> git_said_no(GitRunError error, std::string_view what) {
    std::string message = "git could not " + std::string(what);
    return share_failed(ShareError::Kind::GitFailed, std::move(message), std::move(error));
}

inline GitRunError nonzero(const GitOutput& out) {
    return GitRunError{GitRunError::Nonzero{out.err, out.exit_code, 0}};
}

/// How a file stands, links not followed, at the file system's full
/// precision: a regular file's size and time, a link as a link (its own
/// time is no save of the person's), or gone.
FileStamp stamp_of(const std::filesystem::path& file);

/// What a file's size and time say of it, to tell whether it was replaced
/// (the person's index, mostly); nothing when it cannot be read.
std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> index_stamp(
    const std::filesystem::path& file);

}  // namespace kiv::detail
