// `kiv resolve FILE --mine|--theirs|--both`: settles a file where two
// machines' lines collide by choosing, for a person who prefers a command
// to editing the markers away. The file is rewritten, and nothing else:
// the watch's next commit takes it as the resolution, as it takes a save.
// Free functions; git runs through run_git.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

enum class ResolveSide {
    /// This machine's lines at each collision.
    Mine,
    /// The other machine's (origin's) lines.
    Theirs,
    /// The other machine's lines, then this machine's, at each collision.
    Both,
};

struct ResolveReport {
    /// The file, as git names it from the worktree's top.
    std::string path;
    /// How many collisions the choice settled.
    std::size_t settled = 0;
};

struct ResolveError {
    enum class Kind {
        /// The folder is no git worktree, or the file is not inside it.
        NotAWorktree,
        /// The file holds no conflict markers, and kiv knows of no
        /// collision in it.
        NothingToResolve,
        /// Another kiv pulls or commits in this worktree now.
        Busy,
        /// The file changed while kiv read it, or cannot be written.
        Changed,
        GitFailed,
    };
    Kind kind = Kind::GitFailed;
    std::string message;
};

/// The text of a file with conflict markers, each collision replaced by the
/// side chosen; nothing when the text holds no whole collision. The markers
/// are those git merge-file writes ("<<<<<<< ", an optional "||||||| "
/// section of the lines before, "=======", ">>>>>>> "), mine the first.
struct ChosenText {
    std::string text;
    std::size_t collisions = 0;
};
[[nodiscard]] ChosenText choose_side(std::string_view text, ResolveSide side);

/// Rewrites `file` (a path inside the worktree `top`, or relative to it)
/// with the side chosen at each collision of its conflict markers. Without
/// markers, when kiv still lists the file's collision (collisions.hpp):
/// mine is this machine's version as kept in its named entry, theirs
/// origin's, both the two merged with every line of each, origin's first.
[[nodiscard]] std::expected<ResolveReport, ResolveError> resolve_file(const std::filesystem::path& top,
                                                                      const std::filesystem::path& file,
                                                                      ResolveSide side,
                                                                      std::chrono::nanoseconds limit);

}  // namespace kiv
