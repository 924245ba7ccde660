// Measures a subject against its baseline in one benchmark, interleaved in
// A B B A order so that drift of a shared, noisy machine falls on both alike,
// and reports the ratio as a counter next to its target.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace kiv::bench {

/// Times `subject` and `baseline`, each preceded by an untimed `reset`.
template <typename Reset, typename Subject, typename Baseline>
void side_by_side(benchmark::State& state, Reset&& reset, Subject&& subject, Baseline&& baseline,
                  double target) {
    using Clock = std::chrono::steady_clock;
    double subject_s = 0;
    double baseline_s = 0;
    const auto timed = [&](auto& f, double& total) {
        reset();
        const auto start = Clock::now();
        f();
        total += std::chrono::duration<double>(Clock::now() - start).count();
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
