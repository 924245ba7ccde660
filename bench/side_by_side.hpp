// Measures a subject against its baseline in one benchmark, interleaved in
// A B B A order so that drift of a shared, noisy machine falls on both alike,
// and reports the ratio as a counter next to its target.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace kiv::bench {

/// Wall-clock seconds that `f` takes.
template <typename F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Times `subject` and `baseline`, each preceded by an untimed `reset`.
template <typename Reset, typename Subject, typename Baseline>
void side_by_side(benchmark::State& state, Reset&& reset, Subject&& subject, Baseline&& baseline,
                  double target) {
    double subject_s = 0;
    double baseline_s = 0;
    const auto timed = [&](auto& f, double& total) {
        reset();
        total += seconds_of(f);
    };
    for (auto _ : state) {
        timed(subject, subject_s);
        timed(baseline, baseline_s);
        timed(baseline, baseline_s);
        timed(subject, subject_s);
    }
    const double runs = 2.0 * static_cast<double>(state.iterations());
    state.counters["subject_us"] = subject_s / runs * 1e6;
    state.counters["baseline_us"] = baseline_s / runs * 1e6;
    state.counters["ratio"] = baseline_s > 0 ? subject_s / baseline_s : 0;
    state.counters["target"] = target;
}

}  // namespace kiv::bench
