#include <kiv/sync/collisions.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include <kiv/git/run_git.hpp>
#include <kiv/text/text.hpp>

#include "sync/engine/collision_list.hpp"
#include "sync/engine/session.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::vector<MachineConflict> listed(const fs::path& top, std::optional<fs::path>& file) {
    file = detail::Session::own_file_of(top, detail::collision_list_name);
    if (!file) return {};
    std::error_code ec;
    if (!fs::exists(*file, ec)) return {};
    auto rows = detail::parse_collision_list(detail::read_own_file(*file).value_or(""));
    for (auto& r : rows) {
        if (r.this_time == "-") r.this_time.clear();
        if (r.other_time == "-") r.other_time.clear();
    }
    return rows;
}

}  // namespace

std::vector<MachineConflict> waiting_collisions(const fs::path& top) {
    std::optional<fs::path> file;
    auto rows = listed(top, file);
    std::erase_if(rows, [&](const MachineConflict& r) {
        const auto text = detail::read_worktree_file(top, r.path);
        return !text || !detail::holds_markers(*text);
    });
    return rows;
}

std::vector<MachineConflict> take_settled_collisions(const fs::path& top, std::chrono::nanoseconds limit) {
    std::optional<fs::path> file;
    auto rows = listed(top, file);
    if (rows.empty()) return {};
    std::vector<MachineConflict> settled, waiting;
    for (auto& r : rows) {
        const auto text = detail::read_worktree_file(top, r.path);
        bool done = !text;
        if (text && !detail::holds_markers(*text)) {
            // Settled once what the person saved is what HEAD holds: the
            // watch committed it as the resolution.
            const std::vector<std::string> args{"-C", detail::path_text(top), "--literal-pathspecs", "diff",
                                                "--quiet", "HEAD", "--", r.path};
            const auto same = run_git_output(args, std::nullopt, limit, {});
            done = same && same->exit_code == 0;
        }
        (done ? settled : waiting).push_back(std::move(r));
    }
    if (!settled.empty() && file) {
        std::error_code ec;
        if (waiting.empty()) fs::remove(*file, ec);
        else (void)detail::write_own_file(*file, detail::collision_list_text(waiting));
    }
    return settled;
}

}  // namespace kiv
