// The rule that keeps both machines' added lines, over a note of N lines to
// which each side appended, against git merge-file of the same three files
// (which stops on that conflict): both read every line once, so the rule's
// cost grows with the file as git's does, and stays below it.
#include <string>

#include <kiv/git/run_git.hpp>

#include "common/sync_fixtures.hpp"
#include "common/test_support.hpp"
#include "side_by_side.hpp"
#include "sync/policy/both_added.hpp"

namespace {

void BothAddedAgainstGitMergeFile(benchmark::State& state) {
    std::string base;
    for (long i = 0; i < state.range(0); ++i) base += "- item " + std::to_string(i) + " of the list\n";
    const std::string ours = base + "- mine\n", theirs = base + "- origin's\n";
    const kiv::test::TempDir tmp;
    const auto file = [&](const char* name, const std::string& text) {
        kiv::test::write_file(tmp.path() / name, text);
        return (tmp.path() / name).string();
    };
    const std::vector<std::string> args{"merge-file", "-p", file("ours", ours), file("base", base),
                                        file("theirs", theirs)};
    kiv::bench::side_by_side(
        state, [] {},
        [&] { benchmark::DoNotOptimize(kiv::detail::merge_both_added(base, ours, theirs)); },
        [&] { benchmark::DoNotOptimize(kiv::run_git_output(args, std::nullopt, std::chrono::seconds(60))); },
        1.0);
}
BENCHMARK(BothAddedAgainstGitMergeFile)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
