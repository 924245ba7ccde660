// What a person reads about a pull: a failure in plain words (what happened,
// git's own diagnostic lines as git wrote them, and what they can do), and
// what a pull kept of theirs. Pure functions of the pull's result and a
// little context; thread-safe. The stored reason texts are not these: they
// stay as the record keeps them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/collisions.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/shown.hpp>

namespace kiv {

/// A message for a person: one line of what happened, git's own lines
/// below it, then hints.
struct PersonMessage {
    std::string headline;
    std::vector<std::string> details;
    std::vector<std::string> hints;
    bool operator==(const PersonMessage&) const = default;
};

/// Who pulled: the person, with kiv pull, or a watch, which tries again by
/// itself. What they can do next differs.
enum class Puller { Person, Watch };

/// What the pull was about, for the words.
struct PullContext {
    /// The worktree's top.
    std::filesystem::path worktree;
    /// The branch pulled from origin.
    std::string branch;
    /// origin's URL, when known.
    std::optional<std::string> origin_url;
    Puller puller = Puller::Person;
};

/// The failure of a pull in plain words.
[[nodiscard]] PersonMessage describe_failure(const PullError& error, const PullContext& context);

/// The lines of git's error text a person reads: each progress line that git
/// overwrote with a carriage return is dropped, as are blank lines and git's
/// own hints (kiv gives its own, which say what kiv will do next).
[[nodiscard]] std::vector<std::string> git_lines(std::string_view stderr_text);

/// Notes on what a pull kept of the person's: work and commits from a stopped
/// rebase it took up, and a broken rebase state it cleared.
[[nodiscard]] std::vector<std::string> describe_kept(const PullReport& report);

/// The line that says what a pull did: what arrived, and where the person's
/// changes are when they are not in place ("... set aside in stash@{0}:
/// 'kiv restore stash@{0}' brings them back"). Files are named up to three,
/// then "and N more".
[[nodiscard]] std::string describe_summary(const PullSummary& summary, std::string_view branch);

/// What a restore brought back, a line for each way a file came back, then
/// whether the entry is gone or stays and why.
[[nodiscard]] std::vector<std::string> describe_restore(const RestoreReport& report);

/// Why kiv set an entry aside, from its message ("On main: kiv: your
/// changes, set aside for a pull" gives "your changes, set aside for a pull").
[[nodiscard]] std::string set_aside_reason(std::string_view message);

/// The lines under a summary that say what arrived: the subjects of the
/// newest commits ("and 4 more" after them), then the files they changed.
/// None when nothing arrived.
[[nodiscard]] std::vector<std::string> describe_arrivals(const PullSummary& summary);

/// How a worktree stands, in words: "ok", "retrying after 2 failures",
/// "failing: origin says the repository does not exist", "waiting for you:
/// a rebase stopped in '...'".
[[nodiscard]] std::string describe_state(const WorktreeRecord& record);

/// A file where two machines' lines collide, waiting for the person: the
/// file, both machines and when, how long it has waited when `waited` is
/// known, and the one thing to do.
[[nodiscard]] std::string describe_collision(const MachineConflict& collision,
                                             std::optional<std::chrono::seconds> waited = std::nullopt);

/// A collision a save settled: the file and where its version goes, and
/// where the side it left out is kept when it was saved as one side.
[[nodiscard]] std::string describe_settled(const SettledCollision& settled, std::string_view branch);

/// A stored failure reason ("remote-404", "timeout", "nonzero: ...") in
/// words: its first line as the headline, git's further lines as details.
[[nodiscard]] PersonMessage describe_reason(std::string_view reason);

}  // namespace kiv
