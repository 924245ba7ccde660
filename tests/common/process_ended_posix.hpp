// Whether a process the test started has ended, read from /proc: gone, or
// a zombie waiting to be reaped. POSIX (Linux) tests only.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

#include "sync/repo/proc_stat.hpp"

namespace kiv::test {

[[nodiscard]] inline bool process_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    const auto stat = kiv::detail::parse_proc_stat(line);
    return stat && stat->state == 'Z';
}

}  // namespace kiv::test
