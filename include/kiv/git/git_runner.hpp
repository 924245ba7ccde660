// What a run of git looks like from outside, with no process code: the
// environment added for one run, what git printed and how it exited, and
// the shape of a runner, which a caller may put in run_git_output's place
// (a test that plays the person between two commands). Types only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <kiv/git/git_run_error.hpp>

namespace kiv {

/// Variables (name, value) set for one run on top of the cleaned environment.
using GitEnvironment = std::vector<std::pair<std::string, std::string>>;

/// What git printed and how it exited, for a command whose exit status is
/// part of its answer (merge-tree says 1 for conflicts, merge-file counts
/// them). Standard output stays as git wrote it: bytes, untrimmed.
struct GitOutput {
    std::string out;
    std::string err;
    int exit_code = 0;
    bool operator==(const GitOutput&) const = default;
};

/// The shape of run_git_output, for a caller that lets its git commands be
/// watched or interleaved with other work (a test playing the person).
using GitRunner = std::function<std::expected<GitOutput, GitRunError>(
    std::span<const std::string> args, std::optional<std::span<const std::byte>> input,
    std::chrono::nanoseconds limit, const GitEnvironment& extra_env)>;

}  // namespace kiv
