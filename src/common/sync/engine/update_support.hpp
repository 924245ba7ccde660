// What the replay and the update of the worktree share: a git failure
// recorded as the pull's, a command whose non-zero exit is a failure,
// objects read by name in one git, and the update of the files under git's
// own index lock. Each works through the pull's Session, on its thread.
// Internal.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/pull_types.hpp>

#include "sync/engine/session.hpp"
#include "sync/repo/index_lock.hpp"

namespace kiv::detail {

/// The failure at `step`, sorted into its kind and recorded.
[[nodiscard]] std::unexpected<PullError> failed(Session& s, GitRunError error, PullReport& report,
                                                PullStep step = PullStep::Rebase);

/// `out`, with a non-zero exit taken as a failure in git's words.
[[nodiscard]] std::expected<GitOutput, GitRunError> must(std::expected<GitOutput, GitRunError> out);

/// Objects by name, in one git: "<name> missing" leaves a gap.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, GitRunError> read_objects(
    Session& s, const std::vector<std::string>& names);

/// git's ids of objects by name ("HEAD:notes.md"), in one git: nothing for
/// one that is missing. Names hold no newline.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, GitRunError> object_ids(
    Session& s, const std::vector<std::string>& names);

/// git's blob id of `content` as git would store it at `path` (its clean
/// filters and line-ending rules run); with `write`, stored as well.
[[nodiscard]] std::expected<std::string, GitRunError> blob_id(Session& s, const std::string& path,
                                                              std::string_view content, bool write);

/// The copy of the person's index that git writes the new one into.
inline constexpr std::string_view update_index_name = "kiv-update-index";

/// A scratch file of kiv's in the git directory, holding `content` for one
/// git command and removed with the scope. One that cannot be written
/// leaves no path, and git then fails to read it: no merge, rather than a
/// merge of a file planted under kiv's name.
class Scratch {
public:
    Scratch(const Session& s, std::string_view name, std::string_view content);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] std::string text() const;

private:
    std::filesystem::path path_;
};

/// The files brought from one tree to another as git's own checkout brings
/// them: git's "index.lock" is held from before any file or the index
/// changes until the caller has moved the branch, and git writes the new
/// index into a copy of the person's, which takes the index's place through
/// the lock once the branch has moved. A git of the person's that would
/// write the index meanwhile (a commit, an add) fails at once with git's
/// own "index.lock exists" and is tried again; none can record the files of
/// one commit over the HEAD of another. Let go without commit(), the lock
/// goes and the person's index is as it was.
class HeldUpdate {
public:
    /// Takes the lock and copies the index, times and all. git's own words
    /// when another git holds the lock, as git's read-tree would say them.
    [[nodiscard]] static std::expected<HeldUpdate, GitRunError> take(Session& s);
    HeldUpdate(HeldUpdate&& other) noexcept;
    HeldUpdate& operator=(HeldUpdate&&) = delete;
    HeldUpdate(const HeldUpdate&) = delete;
    HeldUpdate& operator=(const HeldUpdate&) = delete;
    ~HeldUpdate();

    /// git read-tree -m -u `from` `to` into the copy: the files change, the
    /// person's index does not.
    [[nodiscard]] std::expected<std::string, GitRunError> read_tree(Session& s, const std::string& from,
                                                                    const std::string& to,
                                                                    std::chrono::nanoseconds limit);
    /// git read-tree -m -i `from` `to` into the copy, no file written or
    /// looked at: the index takes `to`'s entries where the two differ.
    [[nodiscard]] std::expected<std::string, GitRunError> read_index(Session& s, const std::string& from,
                                                                     const std::string& to,
                                                                     std::chrono::nanoseconds limit);
    /// The copy in the index's place, and the lock let go.
    [[nodiscard]] std::expected<void, std::error_code> commit();

private:
    HeldUpdate(IndexLock lock, std::filesystem::path copy) : lock_(std::move(lock)), copy_(std::move(copy)) {}

    IndexLock lock_;
    std::filesystem::path copy_;
};

}  // namespace kiv::detail
