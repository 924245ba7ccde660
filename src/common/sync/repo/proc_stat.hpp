// A line of Linux's /proc/<pid>/stat, read: the command name sits in
// parentheses and may itself hold spaces and parentheses, so the fields
// after it are found from the last ')'. Pure; thread-safe. Internal.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

struct ProcStat {
    /// The command name, without its parentheses.
    std::string name;
    /// 'R', 'S', 'Z' (ended, not yet reaped), ...
    char state = '?';
    /// The parent's process id.
    long parent = 0;
};

/// The fields of a stat line, or nothing when it is not one.
[[nodiscard]] inline std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    // ") S 1234 ...": the state, then the parent's id.
    if (line.size() < close + 4 || line[close + 1] != ' ' || line[close + 3] != ' ') return std::nullopt;
    ProcStat stat{std::string(line.substr(open + 1, close - open - 1)), line[close + 2], 0};
    const std::string_view rest = line.substr(close + 4);
    if (std::from_chars(rest.data(), rest.data() + rest.size(), stat.parent).ec != std::errc{}) return std::nullopt;
    return stat;
}

}  // namespace kiv::detail
