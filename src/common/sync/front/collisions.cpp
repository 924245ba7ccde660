/*
 * Keeps track of files that a merge between two machines left with conflict markers: which of them
 * still wait, and which are settled. The list lies in a file of kiv's own for the worktree, and a
 * row ties the path to the stash entry with this machine's version and to the origin revision with
 * the other's. The two waiting queries leave that list as it is, while take_settled_collisions
 * rewrites or removes it, so a settled row is handed over and then leaves the list. Where the
 * saved file equals one side exactly, the caller also learns which stash entry holds the other
 * side.
 */
#include <kiv/sync/collisions.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include <kiv/git/run_git.hpp>
#include <kiv/text/text.hpp>

#include "sync/engine/collision_list.hpp"
#include "sync/engine/session.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using detail::ListedCollision;

// `file` is set before the early returns, so a caller can rewrite the list without looking up its
// path again. An unreadable list is parsed as empty text.
std::vector<ListedCollision> listed(const fs::path& top, std::optional<fs::path>& file) {
    file = detail::Session::own_file_of(top, detail::collision_list_name);
    if (!file) return {};
    std::error_code ec;
    if (!fs::exists(*file, ec)) return {};
    return detail::parse_collision_list(detail::read_own_file(*file).value_or(""));
}

// git in the worktree: its trimmed output, or nothing when it failed.
class Git {
public:
    Git(const fs::path& top, std::chrono::nanoseconds limit) : top_(detail::path_text(top)), limit_(limit) {}
    std::optional<std::string> operator()(std::vector<std::string> args, const GitEnvironment& env = {},
                                          std::string_view input = {}) const {
        // -C is an option of git itself and has to stand before the subcommand.
        args.insert(args.begin(), {"-C", top_});
        const auto bytes = std::as_bytes(std::span(input.data(), input.size()));
        auto out = run_git(args, input.empty() ? std::nullopt : std::optional(bytes), limit_, env);
        // A nonzero exit ends here too, so a command that answers by its exit status can be asked
        // with has_value().
        if (!out) return std::nullopt;
        return *out;
    }

private:
    std::string top_;
    std::chrono::nanoseconds limit_;
};

// The name ("stash@{N}") the stash gives the entry `id` now.
std::optional<std::string> entry_name(const Git& git, const std::string& id) {
    const auto list = git({"stash", "list", "--format=%H"});
    if (!list) return std::nullopt;
    // git lists the newest entry first, so the position is the number: an id on the third line is
    // stash@{2}.
    const auto ids = split_nonempty(*list, '\n');
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end()) return std::nullopt;
    return "stash@{" + std::to_string(at - ids.begin()) + "}";
}

// The other machine's version of the file, kept as a stash entry on HEAD
// (as git stash would keep a change of the file to it), so that it is
// listed and brought back as any entry of kiv's.
std::optional<std::string> keep_theirs(const Git& git, const fs::path& top, const ListedCollision& row) {
    const auto& c = row.collision;
    // Literal pathspecs keep a name with '*' or '[' from matching other files.
    const auto entry = git({"--literal-pathspecs", "ls-tree", row.origin, "--", c.path});
    if (!entry || entry->size() < 7) return std::nullopt;
    const std::string mode = entry->substr(0, 6);
    // In "100644 blob 1a2b...<tab>notes.txt" the marker is found at 6, so the id starts at 12 and
    // runs to the tab. A folder or a submodule has no blob to keep and ends here.
    const std::size_t blob_at = entry->find(" blob ");
    if (blob_at == std::string::npos) return std::nullopt;
    const std::string blob = entry->substr(blob_at + 6, entry->find('\t') - blob_at - 6);
    // The tree is built in an index of its own, so what the person has staged stays as it is.
    const auto index = detail::Session::own_file_of(top, "kiv-keep-index");
    if (!index) return std::nullopt;
    const GitEnvironment env{{"GIT_INDEX_FILE", detail::path_text(*index)}};
    // From here on the returns go through this, so the private index is removed on failure as
    // well.
    const auto done = [&](std::optional<std::string> r) {
        std::error_code ec;
        fs::remove(*index, ec);
        return r;
    };
    // The private index starts as HEAD's files, then one path takes the other machine's blob;
    // --add lets that path be one HEAD lacks. The worktree is not written.
    if (!git({"read-tree", "HEAD"}, env) ||
        !git({"update-index", "--add", "--cacheinfo", mode + "," + blob + "," + c.path}, env))
        return done(std::nullopt);
    const auto tree = git({"write-tree"}, env);
    if (!tree) return done(std::nullopt);
    const std::string message = "kiv: " + c.other_machine + "'s " + c.path +
                                (c.other_time.empty() ? "" : " of " + c.other_time) +
                                ", kept when the file was saved as this machine's version";
    const auto head = git({"rev-parse", "HEAD"});
    if (!head) return done(std::nullopt);
    // A stash entry is a commit whose first parent is the base and whose second is the state of
    // the index; this is that second parent, with the same tree.
    const auto i = git({"commit-tree", *tree, "-p", *head, "-m", "index on " + *head});
    if (!i) return done(std::nullopt);
    const auto w = git({"commit-tree", *tree, "-p", *head, "-p", *i, "-m", message});
    if (!w || !git({"stash", "store", "-m", message, *w})) return done(std::nullopt);
    // Looked up by id rather than taken as stash@{0}, since another stash may have come on top
    // meanwhile.
    return done(entry_name(git, *w));
}

}  // namespace

std::vector<MachineConflict> waiting_collisions(const fs::path& top) {
    std::optional<fs::path> file;
    std::vector<MachineConflict> rows;
    for (auto& r : listed(top, file)) {
        const auto text = detail::read_worktree_file(top, r.collision.path);
        if (text && detail::holds_markers(*text)) rows.push_back(std::move(r.collision));
    }
    return rows;
}

std::vector<WaitingCollision> waiting_collisions_since(const fs::path& top, std::chrono::nanoseconds limit) {
    std::optional<fs::path> file;
    std::vector<WaitingCollision> rows;
    const Git git(top, limit);
    for (auto& r : listed(top, file)) {
        const auto text = detail::read_worktree_file(top, r.collision.path);
        if (!text || !detail::holds_markers(*text)) continue;
        WaitingCollision w{std::move(r.collision)};
        // The entry stays in git's objects after it leaves the stash list,
        // until git prunes it.
        if (const auto time = git({"show", "-s", "--format=%ct", r.entry, "--"})) {
            long long seconds = 0;
            const auto [end, ec] = std::from_chars(time->data(), time->data() + time->size(), seconds);
            // The output must be a number to its last character; otherwise `since` stays unset and
            // the row is still returned.
            if (ec == std::errc() && end == time->data() + time->size())
                w.since = std::chrono::sys_seconds(std::chrono::seconds(seconds));
        }
        rows.push_back(std::move(w));
    }
    return rows;
}

std::vector<SettledCollision> take_settled_collisions(const fs::path& top, std::chrono::nanoseconds limit) {
    std::optional<fs::path> file;
    auto rows = listed(top, file);
    if (rows.empty()) return {};
    const Git git(top, limit);
    std::vector<SettledCollision> settled;
    std::vector<ListedCollision> waiting;
    for (auto& r : rows) {
        const std::string& path = r.collision.path;
        const auto text = detail::read_worktree_file(top, path);
        // A path that gives no text counts as settled at once, and no version is looked for below.
        bool done = !text;
        // diff --quiet exits with 1 on a difference, which arrives here as no value, so a
        // difference and a failing git both leave the row waiting.
        if (text && !detail::holds_markers(*text)) {
            // Settled once what the person saved is what HEAD holds: the
            // watch committed it as the resolution.
            done = git({"--literal-pathspecs", "diff", "--quiet", "HEAD", "--", path}).has_value();
        }
        if (!done) {
            waiting.push_back(std::move(r));
            continue;
        }
        SettledCollision s{r.collision};
        if (text) {
            // The ids of blobs are compared: the same id means the same content.
            const auto saved = git({"rev-parse", "-q", "--verify", "HEAD:" + path});
            auto mine = git({"rev-parse", "-q", "--verify", r.entry + ":" + path});
            // A stash keeps files that were untracked in its third parent, so a file missing from
            // the entry's own tree is looked for there.
            if (!mine) mine = git({"rev-parse", "-q", "--verify", r.entry + "^3:" + path});
            const auto theirs = git({"rev-parse", "-q", "--verify", r.origin + ":" + path});
            // A file that mixes both sides equals neither, and other_side_in stays unset.
            if (saved && theirs && *saved == *theirs) {
                // This machine's lines are out of the file: they stay in
                // the entry that kept them since the collision.
                s.other_side_in = entry_name(git, r.entry);
                s.other_side_is_mine = true;
            } else if (saved && mine && *saved == *mine) {
                s.other_side_in = keep_theirs(git, top, r);
            }
        }
        settled.push_back(std::move(s));
    }
    if (!settled.empty() && file) {
        std::error_code ec;
        if (waiting.empty()) fs::remove(*file, ec);
        else (void)detail::write_own_file(*file, detail::collision_list_text(waiting));
    }
    return settled;
}

}  // namespace kiv
