#include <kiv/sync/share.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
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
    /// HEAD's object, for a tracked path.
    std::string head_object = {};
};

std::vector<StatusEntry> parse_status(std::string_view text) {
    std::vector<StatusEntry> entries;
    for (auto& p : parse_porcelain_v2(text)) {
        const bool tracked = p.kind == '1' || p.kind == '2';
        const char index = p.xy.empty() ? '.' : p.xy.front();
        std::string head = tracked && !p.objects.empty() ? std::move(p.objects.front()) : std::string();
        entries.push_back({p.kind, std::move(p.path), std::move(p.original_path), tracked && index == 'D',
                           tracked && index != '.', std::move(head)});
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

// git's answer to `args` with `input` on its standard input, through the
// caller's runner.
std::expected<std::string, GitRunError> ask_git(const fs::path& top, std::vector<std::string> args,
                                                const std::string& input, std::chrono::nanoseconds limit,
                                                const GitRunner& runner) {
    args.insert(args.begin(), {"-C", detail::path_text(top)});
    const auto out = detail::run_through(runner, args, std::as_bytes(std::span(input.data(), input.size())), limit);
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0) return std::unexpected(GitRunError{GitRunError::Nonzero{out->err, out->exit_code, 0}});
    return out->out;
}

// Files deleted from the worktree whose content stands again under a new
// name that git does not track: a rename (mv, or a file manager's), which
// as a deletion alone would take the note from every other machine.
// `deleted` holds each deleted path with HEAD's object; `untracked`, the
// names git does not track, when the look listed them. A handful of git
// runs, and none when nothing was deleted.
std::expected<std::map<std::string, std::string>, GitRunError> find_renames(
    const fs::path& top, const std::vector<std::pair<std::string, std::string>>& deleted,
    std::optional<std::vector<std::string>> untracked, std::chrono::nanoseconds limit, const GitRunner& runner) {
    std::map<std::string, std::string> renamed;
    if (deleted.empty()) return renamed;
    if (!untracked) {
        std::vector<std::string> args{"--no-optional-locks", "ls-files", "-z", "--others", "--exclude-standard"};
        if (const auto own = detail::own_files_pathspec(home_dir_unmade(), top))
            args.insert(args.end(), {"--", ".", *own});
        const auto listed = ask_git(top, args, {}, limit, runner);
        if (!listed) return std::unexpected(listed.error());
        untracked.emplace();
        for (std::string_view text = *listed; !text.empty();) {
            const std::string_view name = take_field(text, '\0');
            const std::string_view base = detail::base_name(name);
            if (!name.empty() && !is_editor_file(base) && !is_leftover(base)) untracked->emplace_back(name);
        }
    }
    if (untracked->empty()) return renamed;
    // The sizes of the deleted contents, so that only files of about that
    // size are read: git's line-ending rules may add one byte a line.
    std::string objects;
    for (const auto& d : deleted) objects += d.second + '\n';
    const auto sized = ask_git(top, {"cat-file", "--batch-check=%(objectname) %(objectsize)"}, objects, limit, runner);
    if (!sized) return std::unexpected(sized.error());
    std::map<std::string, std::uint64_t, std::less<>> size_of;
    for (std::string_view text = *sized; !text.empty();) {
        std::string_view line = take_field(text, '\n');
        const std::string_view name = take_field(line, ' ');
        std::uint64_t size = 0;
        if (std::from_chars(line.data(), line.data() + line.size(), size).ec == std::errc()) size_of.emplace(name, size);
    }
    std::string paths;
    std::vector<std::string> asked;
    for (const auto& name : *untracked) {
        std::error_code ec;
        const fs::path file = top / detail::path_from_text(name);
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        const auto size = fs::file_size(file, ec);
        if (ec) continue;
        const bool near = std::any_of(size_of.begin(), size_of.end(),
                                      [&](const auto& s) { return size >= s.second && size <= 2 * s.second + 1; });
        // A name with a newline cannot be asked for a line at a time.
        if (!near || name.find('\n') != std::string::npos) continue;
        paths += name + '\n';
        asked.push_back(name);
    }
    if (asked.empty()) return renamed;
    // Each as git would store it, its clean filters and line endings applied.
    const auto hashed = ask_git(top, {"hash-object", "--stdin-paths"}, paths, limit, runner);
    if (!hashed) return std::unexpected(hashed.error());
    std::string_view text = *hashed;
    for (const auto& name : asked) {
        const std::string_view object = take_field(text, '\n');
        for (const auto& [path, head] : deleted)
            if (object == head && !renamed.contains(path)) {
                renamed.emplace(path, name);
                break;
            }
    }
    return renamed;
}

}  // namespace

FileStamp detail::stamp_of(const fs::path& file) {
    std::error_code ec;
    FileStamp st;
    const auto status = fs::symlink_status(file, ec);
    st.exists = !ec && fs::exists(status);
    if (st.exists && fs::is_symlink(status)) return st;
    if (st.exists && fs::is_regular_file(status)) st.size = fs::file_size(file, ec);
    // A file that is gone has the time of the folder it was in (or of the
    // nearest one still there): a folder's time moves whenever a name in it
    // comes or goes, so a file written again and removed again restarts the
    // wait, as a save does.
    fs::path at = file;
    if (!st.exists)
        do at = at.parent_path();
        while (at.has_relative_path() && !fs::exists(fs::symlink_status(at, ec)));
    const auto written = fs::last_write_time(at, ec);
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
    std::vector<std::pair<std::string, std::string>> deleted;
    std::vector<std::string> listed_untracked;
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
        if (look.files.back().deleted) {
            if (entry.kind != '?' && !entry.staged && !entry.head_object.empty())
                deleted.emplace_back(entry.path, entry.head_object);
            continue;
        }
        if (entry.kind == '?') listed_untracked.push_back(entry.path);
        if (file.size > size_limit) large.push_back(entry.path);
        folders.try_emplace(std::string(detail::folder_of(entry.path)));
        look.read_as.insert_or_assign(entry.path, file.stamp);
        seen.emplace_back(look.files.size() - 1, std::move(file));
    }
    const auto renames = find_renames(top, deleted, untracked ? std::optional(listed_untracked) : std::nullopt,
                                      limit, runner);
    if (!renames) return detail::query_failed(renames.error());
    for (auto& c : look.files)
        if (const auto it = renames->find(c.path); c.deleted && it != renames->end()) c.renamed_to = it->second;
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
    for (auto& c : look.files)
        c.left_out = std::find(look.left_out.begin(), look.left_out.end(), c.path) != look.left_out.end();
    return look;
}

namespace {

bool goes_in(const ShareLook& look, const ShareCandidate& c) {
    return (c.tracked || (look.setting.new_files && !c.kiv_copy)) && !c.held && !c.open_in_editor && !c.left_out;
}

}  // namespace

std::vector<std::string> files_to_commit(const ShareLook& look) {
    std::vector<std::string> files;
    for (const auto& c : look.files) {
        if (!goes_in(look, c)) continue;
        // A rename goes in whole or not at all: its deletion only with its
        // new name, which is a new file.
        if (c.renamed_to) {
            const auto to = std::find_if(look.files.begin(), look.files.end(),
                                         [&](const ShareCandidate& n) { return n.path == *c.renamed_to; });
            if (to == look.files.end() || !goes_in(look, *to)) continue;
        }
        files.push_back(c.path);
    }
    return files;
}

std::vector<std::pair<std::string, std::string>> renames_waiting(const ShareLook& look) {
    const auto files = files_to_commit(look);
    std::vector<std::pair<std::string, std::string>> waiting;
    for (const auto& c : look.files)
        if (c.renamed_to && std::find(files.begin(), files.end(), c.path) == files.end())
            waiting.emplace_back(c.path, *c.renamed_to);
    return waiting;
}

std::vector<std::pair<std::string, HoldBack>> held_back_files(const ShareLook& look) {
    std::vector<std::pair<std::string, HoldBack>> held;
    for (const auto& c : look.files)
        if (c.held && (c.tracked || look.setting.new_files)) held.emplace_back(c.path, *c.held);
    return held;
}

bool commits_take(const ShareLook& look, const std::vector<std::string>& files) {
    if (!look.setting.on || files.empty()) return false;
    return std::all_of(files.begin(), files.end(), [&](const std::string& f) {
        const auto c = std::find_if(look.files.begin(), look.files.end(),
                                    [&](const ShareCandidate& x) { return x.path == f; });
        // A file open in an editor may stay so all day: its wait is the
        // person's to hear of, with origin's lines waiting on it.
        return c != look.files.end() && (c->tracked || look.setting.new_files) && !c->held && !c->left_out &&
               !c->kiv_copy && !c->staged && !c->open_in_editor;
    });
}

}  // namespace kiv
