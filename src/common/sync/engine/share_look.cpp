#include <kiv/sync/share.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <kiv/text/text.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/steps.hpp"
#include "sync/engine/query.hpp"
#include "sync/policy/porcelain.hpp"
#include "sync/engine/share_internal.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// One entry of "git status --porcelain=v2 -z": its kind and path, with a
// rename's old path.
struct StatusEntry {
    char kind = '?';
    std::string path;
    std::string old_path = {};
    bool deleted_in_index = false;
    bool staged = false;
};

std::vector<StatusEntry> parse_status(std::string_view text) {
    std::vector<StatusEntry> entries;
    for (auto& p : parse_porcelain_v2(text)) {
        const bool tracked = p.kind == '1' || p.kind == '2';
        const char index = p.xy.empty() ? '.' : p.xy.front();
        entries.push_back({p.kind, std::move(p.path), std::move(p.original_path), tracked && index == 'D',
                           tracked && index != '.'});
    }
    return entries;
}

// What the file holds, as a commit would take it: a link's target, a
// file's bytes (none past the limit: it is held back for its size).
struct FileSeen {
    bool exists = false;
    std::uint64_t size = 0;
    std::string content;
    /// Taken before the read: a save during or after it changes the stamp.
    FileStamp stamp;
};

FileSeen see_file(const fs::path& file, std::uint64_t size_limit) {
    FileSeen seen;
    seen.stamp = detail::stamp_of(file);
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) return seen;
    seen.exists = true;
    if (fs::is_symlink(status)) {
        seen.content = detail::path_text(fs::read_symlink(file, ec));
        seen.size = seen.content.size();
        return seen;
    }
    if (!fs::is_regular_file(status)) return seen;  // a submodule: its commit, not its files
    seen.size = fs::file_size(file, ec);
    if (ec || seen.size > size_limit) return seen;
    std::ifstream in(file, std::ios::binary);
    seen.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return seen;
}

// What a file too large to read whole holds, read in pieces that overlap
// by more than any credential is long, so none falls between two.
std::optional<HoldBack> scan_in_pieces(const fs::path& file) {
    constexpr std::size_t piece = 1 << 20, overlap = 64 << 10;
    std::ifstream in(file, std::ios::binary);
    // Unreadable: what it holds cannot be told, and the safe side is to
    // hold it back.
    if (!in) return HoldBack::SecretContent;
    std::string window;
    std::string buffer(piece, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(piece));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        window.append(buffer, 0, got);
        if (const auto held = content_hold_back(window)) return held;
        if (window.size() > overlap) window.erase(0, window.size() - overlap);
    }
    if (in.bad()) return HoldBack::SecretContent;
    return std::nullopt;
}

// The files of `paths` that a "filter=lfs" attribute covers, in one git run.
std::expected<std::vector<bool>, GitRunError> under_lfs(const fs::path& top, const std::vector<std::string>& paths,
                                                        std::chrono::nanoseconds limit, const GitRunner& runner) {
    std::vector<std::string> args{"-C", detail::path_text(top), "check-attr", "-z", "filter", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    // Each answer is "path\0filter\0value\0", in the order asked.
    const auto out = detail::run_through(runner, args, std::nullopt, limit);
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{out->err, out->exit_code, 0}});
    std::vector<bool> lfs;
    std::string_view text = out->out;
    for (std::size_t field = 0; !text.empty(); ++field) {
        const std::string_view value = take_field(text, '\0');
        if (field % 3 == 2) lfs.push_back(value == "lfs");
    }
    lfs.resize(paths.size(), false);
    return lfs;
}

}  // namespace

FileStamp detail::stamp_of(const fs::path& file) {
    std::error_code ec;
    FileStamp st;
    const auto status = fs::symlink_status(file, ec);
    st.exists = !ec && fs::exists(status);
    if (!st.exists || fs::is_symlink(status)) return st;
    if (fs::is_regular_file(status)) st.size = fs::file_size(file, ec);
    const auto written = fs::last_write_time(file, ec);
    if (!ec)
        st.written = std::chrono::time_point_cast<SettleClock::duration>(std::chrono::file_clock::to_sys(written));
    return st;
}

std::expected<ShareLook, PullError> look_at_share(const fs::path& top, std::chrono::nanoseconds limit,
                                                  std::uint64_t size_limit, const GitRunner& runner,
                                                  ShareConfigMemo* memo, bool new_files) {
    auto read = read_share_facts(top, limit, runner, memo);
    if (!read) return read;
    ShareLook look = std::move(*read);
    // Walking the tree for files git does not track costs as much as the
    // rest of the look on a large worktree: only when they may go in.
    const bool untracked = new_files || look.setting.new_files;
    std::vector<std::string> args{"--no-optional-locks", "-C", detail::path_text(top), "status",
                                  "--porcelain=v2", "-z",
                                  untracked ? "--untracked-files=all" : "--untracked-files=no"};
    if (const auto own = detail::own_files_pathspec(home_dir_unmade(), top))
        args.insert(args.end(), {"--", ".", *own});
    const auto status = detail::run_query(runner, args, limit);
    if (!status) return detail::query_failed(status.error());

    std::vector<std::string> large;
    std::vector<std::pair<std::size_t, FileSeen>> seen;
    std::map<std::string, std::vector<std::string>, std::less<>> folders;
    for (auto& entry : parse_status(*status)) {
        if (entry.kind == 'u') {
            look.facts.unmerged = true;
            continue;
        }
        // An editor's own files are not the person's work, and neither are
        // the leftovers of editors and systems that git does not track.
        const std::string_view name = detail::base_name(entry.path);
        if (is_editor_file(name) || (entry.kind == '?' && is_leftover(name))) continue;
        if (!entry.old_path.empty()) look.files.push_back({entry.old_path, true, true, {}, false, true});
        FileSeen file = see_file(top / detail::path_from_text(entry.path), size_limit);
        look.files.push_back({entry.path, entry.kind != '?', !file.exists || entry.deleted_in_index, {}, false,
                              entry.staged, entry.kind == '?' && is_kiv_copy(name)});
        if (look.files.back().deleted) continue;
        if (file.size > size_limit) large.push_back(entry.path);
        folders.try_emplace(std::string(detail::folder_of(entry.path)));
        look.read_as.insert_or_assign(entry.path, file.stamp);
        seen.emplace_back(look.files.size() - 1, std::move(file));
    }
    std::vector<bool> lfs;
    if (!large.empty()) {
        auto found = under_lfs(top, large, limit, runner);
        if (!found) return detail::query_failed(found.error());
        lfs = std::move(*found);
    }
    for (auto& [folder, names] : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(top / detail::path_from_text(folder), ec), end; !ec && it != end;
             it.increment(ec))
            names.push_back(detail::path_text(it->path().filename()));
    }
    for (const auto& [index, file] : seen) {
        ShareCandidate& c = look.files[index];
        const auto at = std::find(large.begin(), large.end(), c.path);
        const bool covered =
            look.lfs_filter && at != large.end() && lfs[static_cast<std::size_t>(at - large.begin())];
        // LFS excuses the size, not the content: it is published all the
        // same, to LFS's store. One outside LFS is held for its size alone.
        std::optional<HoldBack> in_pieces;
        if (covered && file.size > size_limit) in_pieces = scan_in_pieces(top / detail::path_from_text(c.path));
        c.held = hold_back({c.path, file.size, covered, file.content, in_pieces}, size_limit);
        c.open_in_editor = open_in_editor(detail::base_name(c.path), folders.find(detail::folder_of(c.path))->second);
    }
    return look;
}

std::vector<std::string> files_to_commit(const ShareLook& look) {
    std::vector<std::string> files;
    for (const auto& c : look.files)
        if ((c.tracked || (look.setting.new_files && !c.kiv_copy)) && !c.held && !c.open_in_editor)
            files.push_back(c.path);
    return files;
}

std::vector<std::pair<std::string, HoldBack>> held_back_files(const ShareLook& look) {
    std::vector<std::pair<std::string, HoldBack>> held;
    for (const auto& c : look.files)
        if (c.held && (c.tracked || look.setting.new_files)) held.emplace_back(c.path, *c.held);
    return held;
}

}  // namespace kiv
