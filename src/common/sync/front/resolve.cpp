/*
 * Settles the conflict blocks of one worktree file by keeping this machine's side, origin's, or
 * both. resolve_file turns the given path into git's name for it, takes the pull lock, reads the
 * file and has choose_side rewrite the text in memory. When choose_side finds no complete block,
 * from_the_sides builds the text from the blobs that the collision list points to. The file is
 * written only if a second read still equals the first, so the order of lock, read, choose,
 * compare and write must stay.
 */
#include <kiv/sync/resolve.hpp>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <kiv/text/shown.hpp>

#include <kiv/git/run_git.hpp>
#include <kiv/text/text.hpp>

#include "file_lock/file_lock.hpp"
#include "sync/engine/collision_list.hpp"
#include "sync/engine/session.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/repo/worktree_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Kind = ResolveError::Kind;

std::unexpected<ResolveError> refused(Kind kind, std::string message) {
    return std::unexpected(ResolveError{kind, std::move(message)});
}

// Whatever follows the mark must be a line end or a space, so "<<<<<<< ours" counts but a run of
// eight "<" does not: there the rest begins with "<".
bool marker(std::string_view line, std::string_view mark) {
    if (!line.starts_with(mark)) return false;
    const std::string_view rest = line.substr(mark.size());
    // The marker alone, or followed by its label.
    return rest.empty() || rest == "\n" || rest == "\r\n" || rest.front() == ' ';
}

// The file's name as git has it, from the worktree's top; nothing for one
// outside it.
std::optional<std::string> inside(const fs::path& top, const fs::path& file) {
    std::error_code ec;
    // A relative path is taken from the current directory, not from top. Both paths are made
    // canonical, so a worktree reached through a symlink still compares equal at its start.
    const fs::path whole = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) return std::nullopt;
    const fs::path base = fs::weakly_canonical(top, ec);
    if (ec) return std::nullopt;
    const fs::path rel = whole.lexically_relative(base);
    // Only a whole first component of ".." means outside: "../a" is turned away, while a file
    // named "..a" passes.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
}

// git's output whole (not trimmed: a file's last line end counts), or
// nothing when it failed.
std::optional<std::string> git_bytes(const fs::path& top, std::vector<std::string> args,
                                     std::chrono::nanoseconds limit) {
    args.insert(args.begin(), {"-C", detail::path_text(top)});
    const auto out = run_git_output(args, std::nullopt, limit, {});
    // A positive exit status still yields the output, because git merge-file reports its number of
    // conflicts that way.
    if (!out || out->exit_code < 0) return std::nullopt;
    return out->out;
}

std::optional<std::string> blob(const fs::path& top, const std::string& name, std::chrono::nanoseconds limit) {
    const std::vector<std::string> args{"-C", detail::path_text(top), "cat-file", "blob", name};
    const auto out = run_git_output(args, std::nullopt, limit, {});
    // Any failure gives nothing, a path the commit does not hold included; from_the_sides relies
    // on that to try the next place.
    if (!out || out->exit_code != 0) return std::nullopt;
    return out->out;
}

// Without markers, the sides as kiv kept them when the collision was
// written: this machine's in its entry, origin's in its commit, and both
// as git merge-file's union of them over the version before, origin's
// first. Nothing when kiv listed no collision for the file.
std::optional<std::string> from_the_sides(const fs::path& top, const std::string& path, ResolveSide side,
                                          std::chrono::nanoseconds limit) {
    const auto list = detail::Session::own_file_of(top, detail::collision_list_name);
    if (!list) return std::nullopt;
    const auto rows = detail::parse_collision_list(detail::read_own_file(*list).value_or(""));
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const detail::ListedCollision& r) { return r.collision.path == path; });
    if (row == rows.end()) return std::nullopt;
    auto mine = blob(top, row->entry + ":" + path, limit);
    // A stash entry keeps untracked files in its third parent, so a path missing from the entry's
    // own tree is looked for there.
    if (!mine) mine = blob(top, row->entry + "^3:" + path, limit);
    const auto theirs = blob(top, row->origin + ":" + path, limit);
    if (side == ResolveSide::Mine) return mine;
    if (side == ResolveSide::Theirs) return theirs;
    if (!mine || !theirs) return std::nullopt;
    // With no version before, the base is empty and the union sees both sides as wholly added.
    const auto before = blob(top, row->entry + "^1:" + path, limit).value_or("");
    const auto scratch = [&](std::string_view name, const std::string& text) -> std::optional<fs::path> {
        const auto file = detail::Session::own_file_of(top, name);
        if (!file || !detail::write_own_file(*file, text)) return std::nullopt;
        return file;
    };
    // The scratch names are fixed, so two runs in one worktree would overwrite each other's files;
    // the lock resolve_file holds keeps them apart.
    const auto t = scratch("kiv-resolve-theirs", *theirs), b = scratch("kiv-resolve-base", before),
               m = scratch("kiv-resolve-mine", *mine);
    std::optional<std::string> merged;
    if (t && b && m)
        merged = git_bytes(top, {"merge-file", "-p", "--union", detail::path_text(*t), detail::path_text(*b),
                                 detail::path_text(*m)},
                           limit);
    std::error_code ec;
    // Runs whether or not the merge did, so a scratch file written before another one failed is
    // removed too.
    for (const auto& f : {t, b, m})
        if (f) fs::remove(*f, ec);
    return merged;
}

}  // namespace

// Walks the text line by line through four states. Only a block that reaches its closing marker is
// replaced and counted: "<<<<<<< x\na\n" alone comes back unchanged with 0 collisions.
ChosenText choose_side(std::string_view text, ResolveSide side) {
    enum class In { Outside, Mine, Before, Theirs };
    In in = In::Outside;
    ChosenText chosen;
    std::string mine, theirs, held;
    while (!text.empty()) {
        // For a last line without a line end, find gives npos, and the minimum makes end the whole
        // size: "b" gives min(npos, 0) + 1 = 1. The subtraction needs text that is not empty,
        // which the loop condition ensures.
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end);
        switch (in) {
            case In::Outside:
                if (marker(line, "<<<<<<<")) {
                    in = In::Mine;
                    mine.clear();
                    theirs.clear();
                    held = std::string(line);
                } else {
                    chosen.text += line;
                }
                break;
            case In::Mine:
            case In::Before:
                // The raw block is gathered beside the split sides, so it can be put back whole if
                // it never closes.
                held += line;
                // Lines of the version before, present in diff3-style conflicts, go into held only
                // and so reach neither side.
                if (marker(line, "|||||||")) in = In::Before;
                else if (marker(line, "=======")) in = In::Theirs;
                else if (in == In::Mine) mine += line;
                break;
            case In::Theirs:
                held += line;
                if (marker(line, ">>>>>>>")) {
                    in = In::Outside;
                    ++chosen.collisions;
                    if (side != ResolveSide::Theirs) {
                        // A side whose last line had no line end gets one
                        // before the other follows it.
                        if (side == ResolveSide::Both) {
                            // Origin's lines come first, the same order from_the_sides gets by
                            // passing theirs as merge-file's first file.
                            chosen.text += theirs;
                            if (!theirs.empty() && theirs.back() != '\n' && !mine.empty()) chosen.text += '\n';
                        }
                        chosen.text += mine;
                    } else {
                        chosen.text += theirs;
                    }
                } else {
                    theirs += line;
                }
                break;
        }
    }
    // Markers left open are no collision of kiv's: kept as they stand.
    if (in != In::Outside) chosen.text += held;
    return chosen;
}

std::expected<ResolveReport, ResolveError> resolve_file(const fs::path& top, const fs::path& file, ResolveSide side,
                                                        std::chrono::nanoseconds limit) {
    const auto path = inside(top, file);
    if (!path)
        return refused(Kind::NotAWorktree, shown_path(file) + " is not a file of the worktree " + shown_path(top));
    // Waits for the shorter of limit and 10 seconds: a limit of 30 s waits 10, one of 2 s waits 2.
    // The lock is kept until the function returns, so it covers the write as well.
    auto taken = detail::take_pull_lock(top, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::min<std::chrono::nanoseconds>(limit, std::chrono::seconds(10))));
    if (!taken) return refused(Kind::Busy, "another kiv is at work in " + shown_path(top) + "; try again in a moment");
    const auto before = detail::read_worktree_file(top, *path);
    if (!before) return refused(Kind::NothingToResolve, shown_name(*path) + " is no file kiv can read");
    ChosenText chosen = choose_side(*before, side);
    if (chosen.collisions == 0) {
        // Saved over its markers already: the sides as kiv kept them.
        auto whole = from_the_sides(top, *path, side, limit);
        if (!whole)
            return refused(Kind::NothingToResolve,
                           shown_name(*path) + " holds no conflict markers: there is nothing to resolve in it");
        // The sides were taken for the file as a whole, so it is reported as one collision.
        chosen = ChosenText{std::move(*whole), 1};
    }
    // Looked at again just before it is written: a save of the person's
    // meanwhile is theirs, and wins.
    if (detail::read_worktree_file(top, *path) != before)
        return refused(Kind::Changed, shown_name(*path) + " changed while kiv read it; nothing was written");
    if (!detail::write_worktree_file(top, *path, chosen.text))
        return refused(Kind::Changed, "kiv could not write " + shown_name(*path) + "; it stands as it was");
    return ResolveReport{*path, chosen.collisions};
}

}  // namespace kiv
