// What git says of the stash's entries, read for the listing of kiv's own:
// the raw diffs and trees of their files, which objects git can still read,
// and which entries kiv made. Free functions on the caller's thread.
// Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/front/restore_git.hpp"

namespace kiv::detail {

/// A time as git's %ct gives it; nothing when it is not one.
[[nodiscard]] std::optional<std::chrono::sys_seconds> seconds_since_epoch(std::string_view text);

/// "git diff-tree -r -z --stdin" in raw form: each commit's id, then a
/// ":<old mode> <new mode> <old id> <new id> <status>" record and its path
/// for each file. A commit whose diff is empty shows no id at all.
[[nodiscard]] std::map<std::string, std::vector<Change>, std::less<>> parse_raw_diffs(std::string_view out);

/// "git ls-tree -r -z": "<mode> <type> <id>\t<path>" for each file.
[[nodiscard]] std::vector<Change> parse_ls_tree(std::string_view out);

/// Whether a stash entry's subject says kiv made it.
[[nodiscard]] bool is_kiv_message(std::string_view message);

// Whether each object of the entries can be read, in one git run: a parent
// that git gc pruned is missing, and peeling a commit to its tree reads the
// commit, so "<id>^{tree}" answers for both.
struct Readable {
    std::optional<std::string> head;
    std::vector<bool> found;
};

[[nodiscard]] std::expected<Readable, GitRunError> check_objects(const std::filesystem::path& top,
                                                                 const std::vector<std::string>& names,
                                                                 std::chrono::nanoseconds limit);

}  // namespace kiv::detail
