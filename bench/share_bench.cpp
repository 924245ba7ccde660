// A shared branch's costs, each side by side with its baseline in one run:
// an idle tick of a watch (nothing saved, nothing arrived) on a worktree of
// 50,000 files against one of 100, and an idle hour (its ticks and its full
// looks at the files) likewise, and kiv's commit and push of one saved
// file against `git add -u && git commit && git push` on the same 50,000-file
// worktree. The library calls are those the watch makes. And the secret
// scan: the first look at 50,000 changed files against `git status` alone,
// one 50 MB file against a pass that only counts its lines, and input made
// to be the scan's worst at 50 MB against the same at 5 MB (linear time: a
// ratio near 10).
#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/sync_fixtures.hpp"
#include "side_by_side.hpp"
#include "spawn_and_wait.hpp"
#include <kiv/sync/change_watch.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/secret_scan.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/tick.hpp>
#include <kiv/sync/worktree.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;
using kiv::bench::spawn_and_wait;

// A shared worktree of `files` files in folders of 100, committed and on
// origin, in `dir`.
struct SharedWorktree {
    fs::path remote, seeder, worktree;
    std::string branch;

    SharedWorktree(const fs::path& dir, int files)
        : remote(dir / "remote.git"), seeder(dir / "seeder"), worktree(dir / "worktree") {
        branch = seed_remote(remote, seeder, worktree);
        for (int i = 0; i < files; ++i) {
            std::string folder_name = "d", file_name = "f";
            folder_name += std::to_string(i / 100);
            file_name += std::to_string(i);
            file_name += ".md";
            const fs::path folder = worktree / folder_name;
            if (i % 100 == 0) fs::create_directories(folder);
            std::ofstream(folder / file_name) << "note " << i << "\n";
        }
        git_ok(worktree, {"add", "-A"});
        git_ok(worktree, {"commit", "-q", "-m", "many notes"});
        git_ok(worktree, {"push", "-q", "origin", branch});
        if (!kiv::write_share_setting(worktree, branch, {true, false}, 30s)) throw std::runtime_error("switch");
    }
};

// What an idle tick of a watch on a shared branch runs: the look at origin,
// the switch (read again only once the config changed), the platform's word
// on changed files, and the check that there is nothing to push.
struct IdleTick {
    const SharedWorktree& w;
    kiv::ShareConfigMemo memo;
    std::unique_ptr<kiv::ChangeWatch> changes;

    explicit IdleTick(const SharedWorktree& shared) : w(shared), changes(kiv::ChangeWatch::start(w.worktree, [] {})) {
        (void)changes->take_changes();
    }

    bool operator()() {
        const auto target = kiv::prepare_pull(w.worktree, std::nullopt, 30s, false);
        if (!target) return false;
        kiv::PullOptions options = kiv::unattended_pull_options(10s);
        options.head_branch = target->head_branch;
        auto pull = kiv::Pull::start({target->top, target->branch, options});
        if (!pull || !pull->next() || !pull->finished()) return false;
        const auto facts = kiv::read_share_facts(w.worktree, 30s, nullptr, &memo);
        if (!facts || !facts->setting.on || changes->take_changes()) return false;
        const auto round = kiv::push_round({.worktree = w.worktree, .limit = 30s, .memo = &memo}, [] { return false; });
        return !round.error && round.pushed && !round.pushed->pushed;
    }
};

void BM_IdleTick50kFilesVersus100(benchmark::State& state) {
    const TempDir tmp;
    const HomeGuard home(tmp.path() / "home");
    const SharedWorktree large(tmp.path() / "large", 50'000);
    const SharedWorktree small(tmp.path() / "small", 100);
    IdleTick large_tick(large), small_tick(small);
    kiv::bench::side_by_side(
        state, [] {},
        [&] {
            if (!large_tick()) state.SkipWithError("the tick on 50,000 files was not idle");
        },
        [&] {
            if (!small_tick()) state.SkipWithError("the tick on 100 files was not idle");
        },
        1.2);
}
BENCHMARK(BM_IdleTick50kFilesVersus100)->UseRealTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// An hour of an idle watch at a 30 s interval: 120 idle ticks, and the
// full looks at the files that the watch makes although the platform told
// of no change, as often as full_look_interval says. Each part is timed
// side by side on 50,000 files and on 100 (A B B A), and the hour is
// summed from them: an hour of ticks is too long for a benchmark. The
// full look is the watch's own (commit_settled, nothing to commit), on an
// index git never refreshed: the files were written in the second the
// index was, so git reads each of them again.
void BM_IdleHour50kFilesVersus100(benchmark::State& state) {
    const TempDir tmp;
    const HomeGuard home(tmp.path() / "home");
    const SharedWorktree large(tmp.path() / "large", 50'000);
    const SharedWorktree small(tmp.path() / "small", 100);
    IdleTick large_tick(large), small_tick(small);
    kiv::ShareConfigMemo large_memo, small_memo;
    const auto full_look = [&](const SharedWorktree& w, kiv::ShareConfigMemo& memo) {
        kiv::CommitRequest r{w.worktree, "bench"};
        r.memo = &memo;
        const auto made = kiv::commit_settled(r);
        if (!made || made->commit) state.SkipWithError("the full look was not idle");
    };
    double tick_large = 0, tick_small = 0, look_large = 0, look_small = 0;
    for (auto _ : state) {
        const auto tick = [&](IdleTick& t, double& total) {
            total += kiv::bench::seconds_of([&] {
                if (!t()) state.SkipWithError("a tick was not idle");
            });
        };
        tick(large_tick, tick_large);
        tick(small_tick, tick_small);
        tick(small_tick, tick_small);
        tick(large_tick, tick_large);
        look_large += kiv::bench::seconds_of([&] { full_look(large, large_memo); });
        look_small += kiv::bench::seconds_of([&] { full_look(small, small_memo); });
        look_small += kiv::bench::seconds_of([&] { full_look(small, small_memo); });
        look_large += kiv::bench::seconds_of([&] { full_look(large, large_memo); });
    }
    const double runs = 2.0 * static_cast<double>(state.iterations());
    const auto hour = [&](double tick_s, double look_s, bool whole) {
        const double looks = 60.0 / static_cast<double>(kiv::full_look_interval(whole).count());
        return 120 * tick_s / runs + looks * look_s / runs;
    };
    state.counters["full_look_50k_ms"] = look_large / runs * 1e3;
    state.counters["full_look_100_ms"] = look_small / runs * 1e3;
    state.counters["tick_50k_ms"] = tick_large / runs * 1e3;
    state.counters["tick_100_ms"] = tick_small / runs * 1e3;
    state.counters["ratio"] = hour(tick_large, look_large, true) / hour(tick_small, look_small, true);
    // Where the platform's word may miss a change (a network share), the
    // look stays frequent.
    state.counters["ratio_not_whole"] = hour(tick_large, look_large, false) / hour(tick_small, look_small, false);
    state.counters["target"] = 1.2;
}
BENCHMARK(BM_IdleHour50kFilesVersus100)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CommitAndPushVersusAddCommitPush(benchmark::State& state) {
    const TempDir tmp;
    const HomeGuard home(tmp.path() / "home");
    const SharedWorktree w(tmp.path(), 50'000);
    const fs::path saved = w.worktree / "d250" / "f25000.md";
    int edits = 0;
    const std::string dir = w.worktree.string();
    // As a watch runs them: the switch read once, then kept, and kiv's own
    // commits known to the push.
    kiv::ShareConfigMemo memo;
    kiv::ShareMemory memory;
    kiv::bench::side_by_side(
        state, [&] { std::ofstream(saved) << "edit " << ++edits << "\n"; },
        [&] {
            kiv::CommitRequest commit{w.worktree, "bench"};
            commit.settle = 0s;
            commit.memo = &memo;
            commit.memory = &memory;
            const auto made = kiv::commit_settled(commit);
            if (!made || !made->commit) return state.SkipWithError("kiv committed nothing");
            const auto pushed = kiv::push_shared({.worktree = w.worktree, .limit = 60s, .memo = &memo, .memory = &memory});
            if (!pushed || !pushed->pushed) state.SkipWithError("kiv pushed nothing");
        },
        [&] {
            spawn_and_wait({"git", "-C", dir, "add", "-u"});
            spawn_and_wait({"git", "-C", dir, "commit", "-q", "-m", "x"});
            if (spawn_and_wait({"git", "-C", dir, "push", "-q", "origin", w.branch}) != 0)
                state.SkipWithError("git push failed");
        },
        1.3);
}
BENCHMARK(BM_CommitAndPushVersusAddCommitPush)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FirstLookAt50kChangedFilesVersusGitStatus(benchmark::State& state) {
    const TempDir tmp;
    const HomeGuard home(tmp.path() / "home");
    const SharedWorktree w(tmp.path(), 50'000);
    // Each file changed, as a note or a config file holds text.
    for (int i = 0; i < 50'000; ++i) {
        std::string folder_name = "d", file_name = "f";
        folder_name += std::to_string(i / 100);
        file_name += std::to_string(i);
        file_name += ".md";
        const fs::path file = w.worktree / folder_name / file_name;
        std::ofstream(file) << "# note " << i << "\nowner: dana\nurl: https://example.org/items/" << i
                            << "\npassword: see the vault\nrevision = " << (i * 7919) % 100000 << "\n";
    }
    const std::string dir = w.worktree.string();
    std::size_t held = 0;
    kiv::bench::side_by_side(
        state, [] {},
        [&] {
            const auto look = kiv::look_at_share(w.worktree, 60s);
            if (!look || look->files.size() != 50'000) return state.SkipWithError("the look did not see every file");
            held = kiv::held_back_files(*look).size();
        },
        [&] {
            if (spawn_and_wait({"git", "-C", dir, "status", "--porcelain=v2", "-z", "--untracked-files=no"}) != 0)
                state.SkipWithError("git status failed");
        },
        4.0);
    state.counters["held_back"] = static_cast<double>(held);
    // The scan's own share of the look: the same rules over the same bytes,
    // read beforehand.
    std::vector<std::string> contents;
    for (fs::recursive_directory_iterator it(w.worktree), end; it != end; ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const double scan_s = kiv::bench::seconds_of([&] {
        for (const std::string& c : contents)
            benchmark::DoNotOptimize(kiv::hold_back({"d/f.md", c.size(), false, c}));
    });
    state.counters["scan_only_us"] = scan_s * 1e6;
}
BENCHMARK(BM_FirstLookAt50kChangedFilesVersusGitStatus)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 50 MB of a log and config text, as a large file LFS takes holds it.
std::string fifty_megabytes() {
    std::string text;
    text.reserve(50'000'000 + 200);
    for (int i = 0; text.size() < 50'000'000; ++i) {
        text.append("2027-01-02T10:").append(std::to_string(i % 60)).append(" GET /items/").append(std::to_string(i));
        text.append(" user=dana status=200 took=").append(std::to_string(i % 97));
        text.append("ms key=value token_url=https://example.org\n");
    }
    return text;
}

void BM_Scan50MBFileVersusCountingItsLines(benchmark::State& state) {
    const std::string text = fifty_megabytes();
    std::size_t lines = 0;
    kiv::bench::side_by_side(
        state, [] {},
        [&] {
            if (kiv::content_hold_back(text)) state.SkipWithError("a harmless log was held back");
        },
        [&] { lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }, 0);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Scan50MBFileVersusCountingItsLines)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// What makes each matcher do most: a prefix after every '/', so every place
// is a token's start; "://" and "-----BEGIN " again and again.
std::string worst_case(std::size_t size) {
    const std::string piece =
        "glc_Ab3/sk-proj-/eyJhbGc.eyJ0e/-----BEGIN PRIVATE KEY-----/x://a:b/LS0tLS1CRUdJTi/Q~1Q~\"token\": \"v  ";
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size) text += piece;
    return text;
}

void BM_WorstCaseScan50MBVersus5MB(benchmark::State& state) {
    const std::string large = worst_case(50'000'000), small = worst_case(5'000'000);
    kiv::bench::side_by_side(
        state, [] {}, [&] { benchmark::DoNotOptimize(kiv::find_secret(large)); },
        [&] { benchmark::DoNotOptimize(kiv::find_secret(small)); }, 10.0);
}
BENCHMARK(BM_WorstCaseScan50MBVersus5MB)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
