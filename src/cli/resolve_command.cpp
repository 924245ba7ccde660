/*
 * Runs the resolve command from checked arguments to exit code. It finds the worktree from the
 * file's folder, hands the file and the chosen side to resolve_file, and turns the result into one
 * line of text.
 */
#include "cli/resolve_command.hpp"

#include <iostream>
#include <string>

#include <kiv/sync/worktree.hpp>
#include <kiv/text/shown.hpp>

#include "cli/output.hpp"

namespace kiv::cli {

int run_resolve(const ResolveArgs& args) {
    if (!args.side) {
        std::cerr << "kiv: error: say which lines to keep: --mine, --theirs or --both\n";
        return exit_usage;
    }
    // A bare name such as "notes.txt" has an empty parent path, so the search starts at "."
    // instead.
    const auto folder = args.file.has_parent_path() ? args.file.parent_path() : std::filesystem::path(".");
    const auto top = find_worktree_top(folder, query_limit);
    if (!top) return report_failure(top.error(), {folder, "", std::nullopt});
    const auto done = resolve_file(*top, args.file, *args.side, query_limit);
    if (!done) {
        std::cerr << "kiv: error: " << shown_text(done.error().message) << '\n';
        // Failures the person can mend by naming another file give exit_usage; those of the moment
        // or of git give exit_failed.
        switch (done.error().kind) {
            case ResolveError::Kind::NotAWorktree:
            case ResolveError::Kind::NothingToResolve: return exit_usage;
            case ResolveError::Kind::Busy:
            case ResolveError::Kind::Changed:
            case ResolveError::Kind::GitFailed: return exit_failed;
        }
        // Reached only by a kind the switch does not list, so each path returns a code.
        return exit_failed;
    }
    const char* kept = *args.side == ResolveSide::Mine     ? "this machine's lines are kept"
                       : *args.side == ResolveSide::Theirs ? "the other machine's lines are kept"
                                                           : "both machines' lines are kept, the other machine's first";
    // One settled place adds nothing to the sentence; three add " in each of 3 places".
    std::cout << shown_text(shown_name(done->path) + ": " + kept +
                            (done->settled == 1 ? "" : " in each of " + std::to_string(done->settled) + " places") +
                            "; a watch that shares the branch sends it as the settled version")
              << '\n';
    return exit_ok;
}

}  // namespace kiv::cli
