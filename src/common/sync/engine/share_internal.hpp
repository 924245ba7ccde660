// What the files of a shared branch's work have in common: how a commit of
// kiv's and a push report a failure. Internal to the engine; free functions
// with no state, safe from any thread.
#pragma once

#include <expected>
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

}  // namespace kiv::detail
