// What kiv last did to a worktree's branch, so that `kiv undo` can take
// exactly that back: a pull that moved the branch, a commit of kiv's, or a
// push of a shared branch, each with the tips before and after. One record
// a worktree, in its git directory ("kiv-last-action"); each action
// replaces the one before. Free functions; errors are values.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kiv {

struct KivAction {
    enum class Kind {
        /// A pull moved the branch: `before` is where it stood, `after`
        /// where the pull left it.
        Pull,
        /// kiv committed the person's settled changes: `before` is the
        /// parent, `after` the commit.
        Commit,
        /// kiv pushed the branch: `before` is origin's tip before, `after`
        /// the tip pushed.
        Push,
    };
    Kind kind = Kind::Pull;
    std::string branch;
    std::string before;
    std::string after;
    /// A pull: the stash entry (commit id) holding the work it set aside
    /// and did not bring back.
    std::optional<std::string> set_aside = std::nullopt;
    /// A commit: the files it took.
    std::vector<std::string> files = {};
    /// When, as RFC 3339 UTC.
    std::string time = {};
    bool operator==(const KivAction&) const = default;
};

/// "pull", "commit" or "push".
[[nodiscard]] std::string_view to_text(KivAction::Kind kind) noexcept;

/// Records `action` as the worktree's last, replacing the one before,
/// atomically; its time is now when none is given.
[[nodiscard]] std::expected<void, std::error_code> record_action(const std::filesystem::path& top,
                                                                 KivAction action);

/// The worktree's last action, or nothing when none is recorded (or the
/// record is not one kiv wrote).
[[nodiscard]] std::optional<KivAction> last_action(const std::filesystem::path& top);

/// Forgets the worktree's last action: once undone, it is not undone twice.
void forget_action(const std::filesystem::path& top);

}  // namespace kiv
