// Names, paths and time limits as a person reads them: quoted, with nothing
// in them that a terminal would obey. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// A name in single quotes, its control characters written as \xNN so that
/// none reaches the terminal.
[[nodiscard]] std::string shown_name(std::string_view text);

/// Names as shown_name shows each, comma-separated, the first three then
/// "and N more".
[[nodiscard]] std::string shown_names(const std::vector<std::string>& names);

/// A path for a person: its text (on Windows, UTF-8, an unpaired surrogate
/// written as U+FFFD) as shown_name shows a name.
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);

/// A commit for a person: the first seven digits of its id, as git shows
/// one.
[[nodiscard]] inline std::string short_commit(std::string_view id) { return std::string(id.substr(0, 7)); }

/// A time limit for a person: "30 s", "2 min", "1 h".
[[nodiscard]] std::string limit_text(std::chrono::nanoseconds limit);

}  // namespace kiv
