// Whole lines from many threads: once a watch keeps several worktrees in
// step, each on a thread of its own, standard output and standard error
// take each thread's text a line at a time, so that no line is cut by
// another's, and a watch's stamped lines name the worktree they speak of.
// Thread-safe; install before the threads start.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cli {

/// From now on, std::cout and std::cerr write a thread's text only once it
/// ends a line, each line whole. For the life of the process.
void write_whole_lines();

/// What the calling thread's stamped lines say first ("notes: "): the
/// worktree its watch keeps in step. Empty by default.
void set_thread_label(std::string label);
[[nodiscard]] std::string_view thread_label() noexcept;

}  // namespace kiv::cli
