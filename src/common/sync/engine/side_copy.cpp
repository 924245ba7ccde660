#include "sync/engine/side_copy.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include <kiv/text/text.hpp>

#include "sync/policy/side_copy_name.hpp"
#include "sync/repo/worktree_file.hpp"

namespace kiv::detail {

namespace {

// Enough names for every copy a folder could sensibly hold of one file at
// one minute; past them the file stays as merge_back leaves one it cannot
// merge.
constexpr unsigned names_most = 100;

// The committer time of the newest commit of `to` ^`from` that changed
// `path`: the same commit on both machines, so the same name.
std::optional<std::chrono::sys_seconds> changed_at(Session& s, const std::string& path, const std::string& from,
                                                   const std::string& to) {
    const auto out = s.output({"--literal-pathspecs", "log", "-1", "--format=%ct", to, "^" + from, "--", path},
                              s.options().command_limit);
    if (!out || out->exit_code != 0) return std::nullopt;
    long long seconds = 0;
    const char* end = out->out.data() + out->out.size();
    const auto [at, ec] = std::from_chars(out->out.data(), end, seconds);
    if (ec != std::errc() || at == out->out.data()) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// git's own rule for what is text, used here for the words alone: no NUL
// in the first 8000 bytes.
bool looks_text(std::string_view content) {
    return content.substr(0, 8000).find('\0') == std::string_view::npos;
}

}  // namespace

bool merges_whole(Session& s, const std::string& path) {
    const auto out = s.output({"check-attr", "-z", "merge", "--", path}, s.options().command_limit);
    if (!out || out->exit_code != 0) return false;
    // "<path>\0merge\0<value>\0"
    const auto fields = split_fields(out->out, '\0');
    if (fields.size() < 3) return false;
    const std::string_view value = fields[2];
    return value == "unset" || value == "binary";
}

bool keep_beside(Session& s, const MachineConflict& sides, const std::string& from, const std::string& to,
                 std::string_view yours, std::string_view theirs, const WorktreeFileSeen* untouched,
                 PullReport& report) {
    if (yours == theirs) return true;
    if (untouched == nullptr) return false;
    const auto when = changed_at(s, sides.path, from, to);
    if (!when) return false;
    const auto& top = s.worktree();
    for (unsigned n = 1; n <= names_most; ++n) {
        const std::string copy = side_copy_path(sides.path, sides.other_machine, *when, n);
        const WorktreeEntry there = worktree_entry(top, copy);
        // That version, under that name, is already beside the file.
        const bool made = there == WorktreeEntry::File && read_worktree_file(top, copy) == theirs;
        if (!made && there != WorktreeEntry::Missing) continue;
        // The copy first: should this machine's version then fail to go
        // back, both are still in files, and the entry keeps this one too.
        // Made only where nothing has appeared since the look at that name.
        if (!made && !write_worktree_file_if(top, copy, WorktreeFileSeen{true, {}, {}}, theirs)) return false;
        if (!write_worktree_file_if(top, sides.path, *untouched, yours)) return false;
        // Tracked from the start, as the file it copies is, so that the
        // commit of this machine's saves takes it in even where new files
        // wait for the person: it is the other half of the resolution.
        // Only an intent, nothing staged: the commit stays kiv's to make.
        (void)s.git({"--literal-pathspecs", "add", "--intent-to-add", "--", copy}, s.options().command_limit);
        report.side_copies.push_back({sides.path, copy, sides.other_machine, looks_text(yours) && looks_text(theirs)});
        return true;
    }
    return false;
}

}  // namespace kiv::detail
