#include <kiv/sync/share.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <system_error>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/actions.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/worktree_key.hpp>
#include <kiv/text/timestamp.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "file_lock/file_lock.hpp"
#include "settings_store/store_internal.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/engine/steps.hpp"
#include "sync/engine/query.hpp"
#include "sync/policy/common.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/policy/porcelain.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Lower case, as git lists variable names. write_share_setting writes the same keys as kivPush and
// kivPushNewFiles; looking up that spelling in the parsed map would find nothing.
constexpr std::string_view push_key = "kivpush";
constexpr std::string_view new_files_key = "kivpushnewfiles";
// The index a commit of kiv's is built in, beside the person's own.
constexpr std::string_view share_index_name = "kiv-share-index";

// git's own reading of a boolean; anything it would not take for true is
// off, the safe side for a switch that publishes.
bool config_true(std::optional<std::string_view> value) {
    if (!value) return true;  // "[branch \"main\"] kivPush" alone means true
    std::string v(*value);
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v == "true" || v == "yes" || v == "on" || v == "1";
}

// "git config -z --list": "key\nvalue\0", or "key\0" for a key with no
// value. Keys come with section and name in lower case, the subsection (a
// branch's name) as written; the last one of a key wins, as in git.
std::map<std::string, std::optional<std::string>, std::less<>> parse_config(std::string_view text) {
    std::map<std::string, std::optional<std::string>, std::less<>> config;
    while (!text.empty()) {
        const std::string_view entry = take_field(text, '\0');
        const std::size_t newline = entry.find('\n');
        if (newline == std::string_view::npos)
            config[std::string(entry)] = std::nullopt;
        else
            config[std::string(entry.substr(0, newline))] = std::string(entry.substr(newline + 1));
    }
    return config;
}

// The files git reads its configuration from, as far as they can be named
// without git: the repository's, the person's global ones and the system's,
// and whichever others the last listing came from (includes).
std::vector<fs::path> config_files(const fs::path& top, const detail::GitDirs& dirs, std::string_view listed) {
    std::vector<fs::path> files{(dirs.common_dir / "config").lexically_normal(),
                                (dirs.git_dir / "config.worktree").lexically_normal()};
    if (const auto global = detail::environment_path("GIT_CONFIG_GLOBAL")) {
        files.push_back(*global);
    } else {
        const auto home = detail::environment_path("HOME");
        if (home) files.push_back(*home / ".gitconfig");
        if (const auto xdg = detail::environment_path("XDG_CONFIG_HOME"); xdg && !xdg->empty())
            files.push_back(*xdg / "git" / "config");
        else if (home)
            files.push_back(*home / ".config" / "git" / "config");
    }
    if (const auto system = detail::environment_path("GIT_CONFIG_SYSTEM")) files.push_back(*system);
    // "--show-origin -z": "file:PATH\0key\nvalue\0" for each entry.
    for (bool origin = true; !listed.empty(); origin = !origin) {
        const std::string_view field = take_field(listed, '\0');
        if (origin && field.starts_with("file:")) {
            // git names the repository's own files from where it ran.
            const fs::path file = (top / detail::path_from_text(field.substr(5))).lexically_normal();
            if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
        }
    }
    return files;
}

// Each file's size and time as they stand now, in one text.
std::string stamp_of(const std::vector<fs::path>& files) {
    std::string stamp;
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        const auto time = ec ? fs::file_time_type{} : fs::last_write_time(f, ec);
        const std::string seen =
            ec ? std::string("-")
               : std::to_string(size) + ":" + std::to_string(static_cast<long long>(time.time_since_epoch().count()));
        stamp += detail::path_text(f) + '\0' + seen + '\0';
    }
    return stamp;
}

// The listing's entries without their origins.
std::string without_origins(std::string_view listed) {
    std::string entries;
    for (bool origin = true; !listed.empty(); origin = !origin) {
        const std::string_view field = take_field(listed, '\0');
        if (!origin) entries.append(field).push_back('\0');
    }
    return entries;
}

std::string operation_name(detail::Operation op) {
    using enum detail::Operation;
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when an operation is added. The return after the switch serves a value outside the list.
    switch (op) {
        case None: return {};
        case Rebase: return "rebase";
        case Am: return "git am";
        case Merge: return "merge";
        case CherryPick: return "cherry-pick";
        case Revert: return "revert";
        case Sequencer: return "cherry-pick or revert";
        case Bisect: return "bisect";
    }
    return "operation";
}

// One entry of "git status --porcelain=v2 -z": its kind and path, with a
// rename's old path.
struct StatusEntry {
    char kind = '?';
    std::string path;
    std::string old_path = {};
    // The file may still be on disk: "git rm --cached" removes it from the index and leaves it in
    // the folder.
    bool deleted_in_index = false;
    // The index differs from HEAD for this path, whatever the worktree holds.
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
    // The true size even when content was left out, so an empty content does not mean an empty
    // file.
    std::uint64_t size = 0;
    std::string content;
};

// Looks at the path itself and not through a link, so a dangling link exists and its content is
// the target's text, as git stores it.
FileSeen see_file(const fs::path& file, std::uint64_t size_limit) {
    FileSeen seen;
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
    // When the size cannot be read, file_size returns the largest value of its type, so the file
    // then counts as over any smaller limit. Contents past the limit are not loaded into memory.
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
    const auto out = runner ? runner(args, std::nullopt, limit, {}) : run_git_output(args, std::nullopt, limit);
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

// Switching on writes both keys, new_files as "true" or "false"; switching off removes both, so an
// old new-files choice does not come back when sharing is switched on later.
std::expected<void, PullError> write_share_setting(const fs::path& top, const std::string& branch,
                                                   ShareSetting setting, std::chrono::nanoseconds limit,
                                                   const GitRunner& runner) {
    if (auto refused = check_branch_name(branch)) return std::unexpected(std::move(*refused));
    const std::string section = "branch." + branch + ".";
    for (const auto& [key, value] :
         {std::pair{"kivPush", setting.on}, std::pair{"kivPushNewFiles", setting.new_files}}) {
        // --local writes the repository's own config file, while read_share_facts lists the
        // settings of all levels together. --unset-all clears a key that stands there several
        // times, which a plain --unset would refuse.
        std::vector<std::string> args{"config", "--local"};
        if (setting.on)
            args.insert(args.end(), {section + key, value ? "true" : "false"});
        else
            args.insert(args.end(), {"--unset-all", section + key});
        const auto done = detail::git_in(top, args, limit, runner);
        // Exit 5: there was nothing to remove.
        const auto* nz = done ? nullptr : std::get_if<GitRunError::Nonzero>(&done.error().kind);
        // Code 5 is forgiven for a removal alone. When a value is being set, git gives the same
        // code if the key has several values, and then nothing was written.
        if (!done && !(nz && nz->exit_code == 5 && !setting.on)) return detail::query_failed(done.error());
    }
    return {};
}

std::expected<ShareLook, PullError> read_share_facts(const fs::path& top, std::chrono::nanoseconds limit,
                                                     const GitRunner& runner, ShareConfigMemo* memo) {
    ShareLook look;
    const auto dirs = detail::locate_git_dirs(top);
    if (!dirs)
        return detail::refuse(PullError::Kind::NotAWorktree, PullStep::Check,
                              shown_path(top) + " is not a git worktree");
    if (const auto head = detail::read_head(*dirs); head && head->ref.starts_with(detail::branch_ref_prefix))
        look.facts.branch = head->ref.substr(detail::branch_ref_prefix.size());
    if (const auto op = detail::operation_under_way(*dirs); op != detail::Operation::None)
        look.facts.operation = operation_name(op);
    const std::string& branch = look.facts.branch;
    look.facts.on_origin = !branch.empty() && detail::read_ref(*dirs, "refs/remotes/origin/" + branch).has_value();

    ShareConfigMemo once;
    ShareConfigMemo& m = memo ? *memo : once;
    // The stamp is taken before git reads: a change made while it reads
    // shows at the next read.
    const std::string stamp = stamp_of(config_files(top, *dirs, m.listed));
    if (m.stamp.empty() || m.stamp != stamp) {
        auto listed = detail::git_in(top, {"config", "-z", "--show-origin", "--list"}, limit, runner);
        if (!listed) return detail::query_failed(listed.error());
        // A file the listing names for the first time was not in the
        // stamp: the next read reads again, and stamps it too.
        const bool same_files = config_files(top, *dirs, *listed) == config_files(top, *dirs, m.listed);
        m.stamp = same_files ? stamp : std::string();
        m.listed = std::move(*listed);
    }
    const auto config = parse_config(without_origins(m.listed));
    const auto value = [&](const std::string& key) -> std::optional<std::optional<std::string>> {
        const auto it = config.find(key);
        if (it == config.end()) return std::nullopt;
        return it->second;
    };
    const auto text = [&](const std::string& key) -> std::optional<std::string> {
        const auto v = value(key);
        return v ? std::optional(v->value_or("")) : std::nullopt;
    };
    if (!branch.empty()) {
        const std::string section = "branch." + branch + ".";
        const auto on = value(section + std::string(push_key));
        look.setting.on = on && config_true(*on);
        const auto new_files = value(section + std::string(new_files_key));
        look.setting.new_files = look.setting.on && new_files && config_true(*new_files);
        look.facts.upstream_remote = text(section + "remote");
        look.facts.upstream_merge = text(section + "merge");
        look.facts.push_remote = text(section + "pushremote");
    }
    look.facts.opted_in = look.setting.on;
    look.facts.push_default = text("remote.pushdefault");
    if (const auto sign = value("commit.gpgsign")) look.sign = config_true(*sign);
    look.own_ssh = value("core.sshcommand").has_value();
    look.own_hooks = value("core.hookspath").has_value();
    // An attribute comes with origin's files; the filter is the machine's.
    // Without one git stores the file itself, whatever the attribute says.
    const auto configured = [&](const std::string& key) { return !text(key).value_or("").empty(); };
    look.lfs_filter = configured("filter.lfs.clean") || configured("filter.lfs.process");
    return look;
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

std::expected<Unpushed, PullError> unpushed_commits(const fs::path& top, const std::string& branch,
                                                    std::chrono::nanoseconds limit, const GitRunner& runner) {
    const auto listed = detail::git_in(
        top, {"log", "-z", "--format=%s", "refs/remotes/origin/" + branch + "..HEAD", "--"}, limit, runner);
    if (!listed) return detail::query_failed(listed.error());
    Unpushed unpushed;
    for (std::string_view text = *listed; !text.empty();) {
        unpushed.subjects.emplace_back(take_field(text, '\0'));
    }
    return unpushed;
}

namespace {

std::expected<GitOutput, GitRunError> git_with_input(const fs::path& top, std::vector<std::string> args,
                                                     const std::string& input, std::chrono::nanoseconds limit,
                                                     const GitRunner& runner) {
    args.insert(args.begin(), {"-C", detail::path_text(top)});
    const auto bytes = std::as_bytes(std::span(input.data(), input.size()));
    auto out = runner ? runner(args, bytes, limit, {}) : run_git_output(args, bytes, limit);
    if (out && out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{out->err, out->exit_code, 0}});
    return out;
}

bool zero_id(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

struct Added {
    std::string commit, path, blob;
};

// "git diff-tree --stdin -r -z -c": each commit's id, then its entries
// ":MODE... ID... STATUS\0PATH\0", a merge's with a colon per parent; the
// last mode and id are the result's.
std::vector<Added> parse_diff_tree(std::string_view text) {
    std::vector<Added> added;
    std::string commit;
    while (!text.empty()) {
        const std::string_view field = take_field(text, '\0');
        if (!field.starts_with(':')) {
            if (!field.empty()) commit = std::string(field);
            continue;
        }
        const std::string_view path = take_field(text, '\0');
        const std::size_t parents = field.find_first_not_of(':');
        std::vector<std::string_view> parts;
        for (std::string_view rest = field.substr(parents); !rest.empty();) {
            const std::size_t space = std::min(rest.find(' '), rest.size());
            parts.push_back(rest.substr(0, space));
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
        if (parts.size() < 2 * parents + 2) continue;
        const std::string_view mode = parts[parents];
        const std::string_view blob = parts[2 * parents + 1];
        // Deleted, or a submodule's commit: nothing of the file goes out.
        if (zero_id(blob) || mode == "160000" || mode == "000000") continue;
        added.push_back({commit, std::string(path), std::string(blob)});
    }
    return added;
}

}  // namespace

std::expected<std::vector<CommittedFile>, PullError> scan_commits(const fs::path& top, const std::string& from,
                                                                  const std::string& to,
                                                                  std::chrono::nanoseconds limit,
                                                                  std::uint64_t size_limit,
                                                                  const GitRunner& runner) {
    const auto listed = detail::git_in(top, {"rev-list", "--reverse", to, "^" + from, "--"}, limit, runner);
    if (!listed) return detail::query_failed(listed.error());
    if (listed->empty()) return std::vector<CommittedFile>{};
    const auto diffs = git_with_input(top, {"diff-tree", "--stdin", "-r", "-z", "--no-renames", "--no-abbrev", "-c"},
                                      *listed + "\n", limit, runner);
    if (!diffs) return detail::query_failed(diffs.error());
    const std::vector<Added> added = parse_diff_tree(diffs->out);
    if (added.empty()) return std::vector<CommittedFile>{};

    // Each content's size first: one over the limit is not read at all.
    std::map<std::string, std::uint64_t, std::less<>> sizes;
    std::string blobs;
    for (const Added& a : added)
        if (sizes.try_emplace(a.blob, 0).second) blobs += a.blob + "\n";
    const auto checked = git_with_input(top, {"cat-file", "--batch-check=%(objectname) %(objectsize)"}, blobs, limit,
                                        runner);
    if (!checked) return detail::query_failed(checked.error());
    std::string wanted;
    for (std::string_view text = checked->out; !text.empty();) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto it = sizes.find(line.substr(0, space));
        if (it == sizes.end()) continue;
        it->second = std::strtoull(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
        if (it->second <= size_limit) wanted += it->first + "\n";
    }
    // "ID SIZE\nBYTES\n" for each, in the order asked.
    std::map<std::string, std::string, std::less<>> contents;
    if (!wanted.empty()) {
        const auto read = git_with_input(top, {"cat-file", "--batch=%(objectname) %(objectsize)"}, wanted, limit,
                                         runner);
        if (!read) return detail::query_failed(read.error());
        std::string_view text = read->out;
        while (!text.empty()) {
            const std::size_t header_end = text.find('\n');
            if (header_end == std::string_view::npos) break;
            const std::string_view header = text.substr(0, header_end);
            const std::size_t space = header.find(' ');
            if (space == std::string_view::npos) break;
            const std::size_t size = std::strtoull(std::string(header.substr(space + 1)).c_str(), nullptr, 10);
            if (header_end + 1 + size > text.size()) break;
            contents.emplace(std::string(header.substr(0, space)), std::string(text.substr(header_end + 1, size)));
            text.remove_prefix(std::min(header_end + 1 + size + 1, text.size()));
        }
    }
    std::vector<CommittedFile> files;
    std::map<std::string, bool, std::less<>> judged;  // path and blob, once
    for (const Added& a : added) {
        if (!judged.try_emplace(a.path + '\0' + a.blob, true).second) continue;
        const std::uint64_t size = sizes[a.blob];
        const auto content = contents.find(a.blob);
        CommittedFile f{a.commit, a.path, std::nullopt};
        if (size > size_limit)
            f.held = HoldBack::TooLarge;
        else if (content == contents.end())
            f.held = HoldBack::SecretContent;  // unread: the safe side
        else
            f.held = hold_back({a.path, size, false, content->second}, size_limit);
        files.push_back(std::move(f));
    }
    return files;
}

std::string held_commits_text(const std::vector<CommittedFile>& held, std::string_view base) {
    std::string text = "your commits add a file kiv holds back, and it pushes none of them: ";
    for (std::size_t i = 0; i < held.size() && i < 3; ++i)
        text += (i ? "; " : "") + short_commit(held[i].commit) + " adds " + shown_name(held[i].path) + " (" +
                std::string(held[i].held ? hold_back_text(*held[i].held) : "held back") + ")";
    if (held.size() > 3) text += " and " + std::to_string(held.size() - 3) + " more";
    return text + ". Take the file out of that commit ('git rebase -i " + std::string(base) +
           "' rewrites commits not yet pushed), or, if it is meant to be published, push it yourself with"
           " 'git push'; kiv keeps pulling, and pushes again once no commit of yours adds such a file";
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

namespace {

// The bytes of a character that breaks a line or turns text around where
// the message is read: C0 controls, DEL, C1 (U+0080-U+009F), the line and
// paragraph separators and the bidi controls; 0 for one that does not.
std::size_t breaking_at(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    if (b(i) < 0x20 || b(i) == 0x7f) return 1;
    if (b(i) == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) return 2;
    if (b(i) == 0xE2 && b(i + 1) == 0x80 && b(i + 2) >= 0xA8 && b(i + 2) <= 0xAE) return 3;  // U+2028-U+202E
    if (b(i) == 0xE2 && b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9) return 3;  // U+2066-U+2069
    return 0;
}

// A path on a line of its own, whatever it holds: one with a character
// that would break the line (and so add a paragraph or a trailer) is
// quoted as git quotes paths, "a\nb", its bytes in octal.
std::string message_path(std::string_view path) {
    bool quote = path.starts_with('"');
    for (std::size_t i = 0; i < path.size() && !quote; ++i) quote = breaking_at(path, i) != 0;
    if (!quote) return std::string(path);
    std::string out = "\"";
    for (std::size_t i = 0; i < path.size();) {
        const char c = path[i];
        const std::size_t n = breaking_at(path, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (n) {
            for (std::size_t k = 0; k < n; ++k) {
                const auto v = static_cast<unsigned char>(path[i + k]);
                out += '\\';
                out += static_cast<char>('0' + ((v >> 6) & 7));
                out += static_cast<char>('0' + ((v >> 3) & 7));
                out += static_cast<char>('0' + (v & 7));
            }
            i += n;
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace

std::string commit_message(const std::vector<std::string>& files, std::string_view machine) {
    // The machine's name goes into the subject line and the trailer: what
    // would break a line is left out.
    std::string name;
    for (const char c : machine)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
    if (name.empty()) name = "this machine";
    std::string text = "kiv: " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
                       " from " + name + "\n\n";
    for (const auto& f : files) text += message_path(f) + "\n";
    return text + "\n" + std::string(commit_trailer) + name + "\n";
}

namespace {

using Clock = std::chrono::system_clock;

// How a file to commit stands: the second look must find each the same, at
// the file system's full precision.
struct Stamp {
    bool exists = false;
    std::uint64_t size = 0;
    fs::file_time_type written{};
    bool operator==(const Stamp&) const = default;
};

// The stamps come in the order of `files`, so two calls with the same list can be compared as
// whole vectors. A missing file keeps the default stamp, which makes its return show as a
// difference.
std::vector<Stamp> stamps(const fs::path& top, const std::vector<std::string>& files) {
    std::vector<Stamp> all;
    for (const auto& f : files) {
        const fs::path p = top / detail::path_from_text(f);
        std::error_code ec;
        Stamp st;
        const auto status = fs::symlink_status(p, ec);
        st.exists = !ec && fs::exists(status);
        if (st.exists) {
            if (fs::is_regular_file(status)) st.size = fs::file_size(p, ec);
            // A link's own time, not its target's.
            st.written = fs::is_symlink(status) ? fs::file_time_type{} : fs::last_write_time(p, ec);
        }
        all.push_back(st);
    }
    return all;
}

// Whether the saves to `files` are done, by the one rule: a time ahead of
// the clock counts from when the caller's looks first saw the file so.
Settled settled_saves(const std::vector<std::string>& files, const std::vector<Stamp>& stamped,
                      const CommitRequest& request) {
    const auto now = Clock::now();
    SettleMemory once;
    SettleMemory& memory = request.settle_memory ? *request.settle_memory : once;
    const auto quiet = std::chrono::duration_cast<Clock::duration>(request.settle);
    Settled all;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Stamp& st = stamped[i];
        if (!st.exists) continue;
        const auto written = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(st.written));
        const Settled one = settle_state(written, memory.seen(files[i], {true, st.size, written}, now), now, quiet);
        if (!one.settled && (all.settled || one.until > all.until)) all = one;
    }
    return all;
}

// A split index keeps most of itself in "sharedindex.*" files, which a copy
// would share with the person's.
bool split_index(const fs::path& git_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec))
        if (detail::path_text(it->path().filename()).starts_with("sharedindex.")) return true;
    return bool(ec);
}

// What a file's size and time say of it, to tell whether it was replaced.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> index_stamp(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return std::pair{size, time};
}

std::unexpected<ShareError> share_failed(ShareError::Kind kind, std::string message,
                                         std::optional<GitRunError> git = std::nullopt) {
    return std::unexpected(ShareError{kind, std::nullopt, std::move(message), std::move(git)});
}

std::unexpected<ShareError> git_said_no(GitRunError error, std::string_view what) {
    std::string message = "git could not " + std::string(what);
    return share_failed(ShareError::Kind::GitFailed, std::move(message), std::move(error));
}

// Session::output reports success whatever git's exit code. Callers that test the code themselves
// use this to build the error that a failing git would have given.
GitRunError nonzero(const GitOutput& out) {
    return GitRunError{GitRunError::Nonzero{out.err, out.exit_code, 0}};
}

// The branch is still checked out and still at `tip`: nothing moved it
// while the commit was made.
bool still_at(const detail::GitDirs& dirs, const std::string& branch, const std::string& tip) {
    // HEAD must name this branch as well as stand at this commit: another branch at the same
    // commit does not pass.
    const auto head = detail::read_head(dirs);
    return head && head->ref == std::string(detail::branch_ref_prefix) + branch && head->commit == tip;
}

}  // namespace

std::expected<CommitReport, ShareError> commit_settled(const CommitRequest& request) {
    const fs::path& top = request.worktree;
    CommitReport report;
    // The person's index as it stood before the look: when it still stands
    // so after it is copied, the copy holds what the look saw.
    const auto located = detail::locate_git_dirs(top);
    decltype(index_stamp(fs::path())) index_before;
    decltype(detail::read_head(*located)) head_before;
    const auto look_now = [&]() -> std::optional<ShareError> {
        index_before = located ? index_stamp(located->git_dir / "index") : std::nullopt;
        // And HEAD: the look found nothing staged against the HEAD it saw. A
        // commit undone meanwhile ("git reset --soft") leaves the index alone
        // and its changes staged against the new HEAD.
        head_before = located ? detail::read_head(*located) : std::nullopt;
        auto looked = look_at_share(top, request.limit, request.size_limit, request.runner, request.memo);
        if (!looked) return ShareError{ShareError::Kind::GitFailed, std::nullopt, looked.error().message,
                                       looked.error().git};
        report.look = std::move(*looked);
        return std::nullopt;
    };
    // One pull or commit of kiv's in the worktree at a time.
    std::optional<FileLock> lock;
    const auto take_lock = [&]() -> std::optional<ShareError> {
        auto held = detail::take_pull_lock(top, request.lock_wait);
        if (!held) return ShareError{ShareError::Kind::Busy, std::nullopt, "another kiv is at work in " + shown_path(top)};
        lock = std::move(*held);
        return std::nullopt;
    };
    const auto staged = [&] {
        return std::any_of(report.look.files.begin(), report.look.files.end(),
                           [](const ShareCandidate& c) { return c.staged; });
    };
    if (auto failed = look_now()) return std::unexpected(std::move(*failed));
    // A pull or undo of kiv's run from a shell moves the index before the
    // branch: caught in between, the files it brought look staged. Its lock
    // ends that moment, and the look is taken again under it.
    if (staged()) {
        if (auto busy = take_lock()) return std::unexpected(std::move(*busy));
        if (auto failed = look_now()) return std::unexpected(std::move(*failed));
    }
    const ShareLook& look = report.look;
    if (const auto refusal = refuse_share(look.facts))
        return std::unexpected(ShareError{ShareError::Kind::Refused, refusal, share_refusal_text(*refusal, look.facts)});
    // A change the person staged is their own commit in the making: kiv
    // neither takes it over nor commits around it.
    if (staged())
        return share_failed(ShareError::Kind::Staged,
                            "you have staged changes; kiv commits again once you have committed them");
    const std::vector<std::string> files = files_to_commit(look);
    if (files.empty()) return report;

    const auto first = stamps(top, files);
    if (const Settled saves = settled_saves(files, first, request); !saves.settled) {
        report.settle_until = saves.until;
        return report;
    }

    if (!lock)
        if (auto busy = take_lock()) return std::unexpected(std::move(*busy));
    PullOptions options;
    options.command_limit = request.limit;
    options.runner = request.runner;
    detail::Session s(top, options, home_dir_unmade(), lock.has_value());
    const auto& dirs = s.dirs();
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    if (!head || head->commit.empty() || head->ref != std::string(detail::branch_ref_prefix) + look.facts.branch ||
        !head_before || head_before->commit != head->commit)
        return share_failed(ShareError::Kind::BranchMoved, "the branch moved while kiv looked; it looks again");
    const std::string parent = head->commit;

    const auto index = s.own_file(share_index_name);
    if (!index) return share_failed(ShareError::Kind::GitFailed, "kiv cannot write in the git directory");
    const detail::RemoveOnExit remove_index(*index);
    const GitEnvironment env{{"GIT_INDEX_FILE", detail::path_text(*index)}};
    const auto limit = request.limit;
    // Nothing is staged, so the person's index holds HEAD's tree, with what
    // git knows of each file: a copy of it spares reading the whole tree
    // again. Should it have changed meanwhile, HEAD's tree is read instead.
    bool copied = false;
    if (index_before && !split_index(dirs->git_dir)) {
        // Written anew under kiv's own name: a link or FIFO planted there is
        // replaced, never written through or waited on.
        const auto made = detail::copy_to_own_file(dirs->git_dir / "index", *index);
        std::error_code ec = made ? std::error_code() : made.error();
        // git trusts an entry's file times only when they are older than the
        // index itself, and checks the content otherwise: the copy keeps the
        // index's time, or a save in the same second as the last would pass
        // for the one before it.
        if (!ec) fs::last_write_time(*index, index_before->second, ec);
        copied = !ec && index_stamp(dirs->git_dir / "index") == index_before;
    }
    if (!copied)
        if (auto read = s.git({"read-tree", parent}, limit, env); !read) return git_said_no(read.error(), "read HEAD");
    std::string listed;
    for (const auto& f : files) listed += f + '\0';
    // git reads each file as a commit takes it: through its clean filters
    // and line-ending rules, a link as a link, a deletion as one.
    const auto added = s.output({"update-index", "--add", "--remove", "-z", "--stdin"}, limit, listed, env);
    if (!added) return git_said_no(added.error(), "read your files");
    if (added->exit_code != 0) return git_said_no(nonzero(*added), "read your files");
    const auto tree = s.git({"write-tree"}, limit, env);
    if (!tree) return git_said_no(tree.error(), "write the commit's tree");
    const auto parent_tree = s.git({"rev-parse", parent + "^{tree}"}, limit);
    if (parent_tree && *parent_tree == *tree) return report;  // saved back as it was

    // The second look: what was read is what had settled.
    const auto settle_again = [&] {
        report.settle_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(request.settle);
        return report;
    };
    if (stamps(top, files) != first) return settle_again();

    // With no pre-commit hook there is nothing to run and nothing it could
    // have rewritten. Hooks kept elsewhere (core.hooksPath) always run.
    std::error_code no_hook;
    if (look.own_hooks || fs::exists(dirs->common_dir / "hooks" / "pre-commit", no_hook) || no_hook) {
        const auto hook = s.output({"hook", "run", "--ignore-missing", "pre-commit"}, limit, {}, env);
        if (!hook) return git_said_no(hook.error(), "run the pre-commit hook");
        if (hook->exit_code != 0) {
            std::string words = hook->out + hook->err;
            return share_failed(ShareError::Kind::HookRefused, std::move(words), nonzero(*hook));
        }
        // A hook that changed what the files hold (a formatter) made a new
        // save: it is taken up once settled, as the person's own. One that
        // only wrote them again changed nothing that is committed.
        const auto reread = s.output({"update-index", "--add", "--remove", "-z", "--stdin"}, limit, listed, env);
        if (!reread || reread->exit_code != 0)
            return git_said_no(reread ? nonzero(*reread) : reread.error(), "read your files");
        const auto tree_after = s.git({"write-tree"}, limit, env);
        if (!tree_after) return git_said_no(tree_after.error(), "write the commit's tree");
        if (*tree_after != *tree) return settle_again();
    }

    std::vector<std::string> args{"commit-tree", *tree, "-p", parent};
    if (look.sign) args.push_back("-S");
    args.insert(args.end(), {"-F", "-"});
    const auto made = s.output(args, limit, commit_message(files, request.machine));
    if (!made) return git_said_no(made.error(), "make the commit");
    if (made->exit_code != 0) {
        const GitRunError error = nonzero(*made);
        if (detail::is_identity_error(error))
            return share_failed(ShareError::Kind::NoIdentity,
                                "git does not know who you are, and needs a name to put on the commit: set"
                                " user.name and user.email with 'git config'",
                                error);
        if (look.sign)
            return share_failed(ShareError::Kind::SigningFailed,
                                "your commits are signed (commit.gpgSign), and signing kiv's commit failed",
                                error);
        return git_said_no(error, "make the commit");
    }
    std::string commit = made->out;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) commit.pop_back();

    const std::string ref = std::string(detail::branch_ref_prefix) + look.facts.branch;
    if (!still_at(*dirs, look.facts.branch, parent))
        return share_failed(ShareError::Kind::BranchMoved, "the branch moved while kiv committed; it looks again");
    const auto moved = s.output({"update-ref", "-m", "kiv: commit of settled changes", ref, commit, parent}, limit);
    if (!moved) return git_said_no(moved.error(), "move the branch");
    if (moved->exit_code != 0)
        return share_failed(ShareError::Kind::BranchMoved, "the branch moved while kiv committed; it looks again",
                            nonzero(*moved));
    report.commit = commit;
    report.parent = parent;
    report.files = files;
    (void)record_action(top, {KivAction::Kind::Commit, look.facts.branch, parent, commit, std::nullopt, files});

    // The person's index takes the committed files as committed, and only
    // those: without it, git status would show each change staged undone.
    // A file the person stages in the moment between the two (a few
    // milliseconds) is staged as committed: its bytes stay in the file.
    // Made from a copy of the person's index, kiv's index is theirs with
    // the committed files in: it takes the place of theirs, unless theirs
    // changed since the copy. Otherwise git takes the files back into it.
    if (copied && detail::replace_index(*dirs, *index, [&] {
            return index_stamp(dirs->git_dir / "index") == index_before;
        }))
        return report;
    const auto level = s.output({"--literal-pathspecs", "reset", "-q", "--pathspec-from-file=-", "--pathspec-file-nul",
                                 commit},
                                limit, listed);
    if (!level || level->exit_code != 0)
        report.index_behind = level ? level->err : diagnostic(level.error());
    return report;
}

namespace {

bool says(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What a push's porcelain line for the branch says went wrong: its summary
// ("[rejected]", "[remote rejected]") and git's reason in brackets.
std::optional<ShareError> push_refused(const GitOutput& out) {
    for (std::size_t at = 0; at < out.out.size();) {
        const auto end = std::min(out.out.find('\n', at), out.out.size());
        const std::string_view line = std::string_view(out.out).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("!\t")) continue;
        const auto reason_at = line.find(" (");
        const std::string reason(reason_at == std::string_view::npos
                                     ? std::string_view()
                                     : line.substr(reason_at + 2, line.size() - reason_at - 3));
        // Two pushes at once: origin's branch moved between what it told
        // this push and the update, and the update lost the race. Only
        // git's own words count: a hook's reason may well say "locked".
        if (says(line, "[remote rejected]") &&
            (says(reason, "cannot lock ref") || says(reason, "failed to lock") ||
             says(reason, "failed to update ref")))
            return ShareError{ShareError::Kind::NotFastForward, std::nullopt,
                              "origin's branch moved while kiv pushed (" + reason + "); kiv pulls first",
                              nonzero(out)};
        if (says(line, "[remote rejected]") || says(line, "[remote failure]")) {
            // The server's own words, as its hooks wrote them.
            std::string words;
            for (std::size_t e = 0; e < out.err.size();) {
                const auto stop = std::min(out.err.find('\n', e), out.err.size());
                const std::string_view l = std::string_view(out.err).substr(e, stop - e);
                if (l.starts_with("remote: ")) words += std::string(l.substr(8)) + "\n";
                e = stop + 1;
            }
            return ShareError{ShareError::Kind::Declined, std::nullopt,
                              words.empty() ? "origin declined the push: " + reason : words, nonzero(out)};
        }
        return ShareError{ShareError::Kind::NotFastForward, std::nullopt,
                          "origin's branch moved since the last pull (" + reason + "); kiv pulls first",
                          nonzero(out)};
    }
    return std::nullopt;
}

// Matches the English messages of git and ssh, so it depends on their wording. An unconfirmed host
// key is counted too, since ssh would ask the person about it.
bool wanted_credentials(std::string_view err) {
    return says(err, "could not read Username") || says(err, "could not read Password") ||
           says(err, "terminal prompts disabled") || says(err, "Authentication failed") ||
           says(err, "Permission denied (publickey") || says(err, "Host key verification failed");
}

}  // namespace

std::expected<PushReport, ShareError> push_shared(const PushRequest& request) {
    const fs::path& top = request.worktree;
    auto read = read_share_facts(top, request.limit, request.runner, request.memo);
    if (!read) return share_failed(ShareError::Kind::GitFailed, read.error().message, read.error().git);
    ShareFacts& facts = read->facts;
    if (const auto refusal = refuse_share(facts))
        return std::unexpected(ShareError{ShareError::Kind::Refused, refusal, share_refusal_text(*refusal, facts)});
    const auto dirs = detail::locate_git_dirs(top);
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    const auto fetched = dirs ? detail::read_ref(*dirs, "refs/remotes/origin/" + facts.branch) : std::nullopt;
    if (!head || head->commit.empty() || !fetched)
        return share_failed(ShareError::Kind::GitFailed, "kiv cannot read the branch or origin's tip");
    PushReport report;
    // Nothing to push: a watch's idle tick asks git nothing more.
    if (head->commit == *fetched) return report;
    // Conflicts left in the index (a stash pop's) stand with no operation.
    const auto unmerged = detail::git_in(top, {"ls-files", "--unmerged"}, request.limit, request.runner);
    if (!unmerged) return git_said_no(unmerged.error(), "read the index");
    facts.unmerged = !unmerged->empty();
    if (facts.unmerged)
        return std::unexpected(ShareError{ShareError::Kind::Refused, ShareRefusal::Unmerged,
                                          share_refusal_text(ShareRefusal::Unmerged, facts)});

    // Level: origin's tip is one of the branch's commits, so the push is a
    // fast-forward unless origin moved since.
    const auto level = detail::git_in(top, {"merge-base", "--is-ancestor", *fetched, head->commit}, request.limit,
                                      request.runner);
    if (!level) {
        if (!detail::is_nonzero(level.error())) return git_said_no(level.error(), "compare the branch with origin's");
        return share_failed(ShareError::Kind::NotLevel,
                            "origin's " + shown_name(facts.branch) + " holds commits this branch lacks; kiv pulls first");
    }

    // Whatever kiv would publish passes the same scan: the person's own
    // commits as much as kiv's.
    const auto scanned = scan_commits(top, *fetched, head->commit, request.limit, request.size_limit, request.runner);
    if (!scanned) {
        if (scanned.error().git) return git_said_no(*scanned.error().git, "read the commits to push");
        return share_failed(ShareError::Kind::GitFailed, "git could not read the commits to push");
    }
    std::vector<CommittedFile> held;
    for (const CommittedFile& f : *scanned)
        if (f.held) held.push_back(f);
    if (!held.empty()) {
        ShareError error{ShareError::Kind::HeldBack, std::nullopt, held_commits_text(held, "origin/" + facts.branch)};
        error.held = std::move(held);
        return std::unexpected(std::move(error));
    }

    const std::string ref = std::string(detail::branch_ref_prefix) + facts.branch;
    // No '+' and no --force of any kind: a push that is not a fast-forward
    // is refused by git itself.
    std::vector<std::string> args{"-c", "core.askPass=", "-C", detail::path_text(top), "push", "--porcelain",
                                  "origin", ref + ":" + ref};
    GitEnvironment env{{"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}, {"SSH_ASKPASS_REQUIRE", "never"}};
    // ssh would ask for a passphrase or a host key's trust on the terminal
    // the watch was started from, and wait there: batch mode fails instead.
    // A way of running ssh the person chose stays theirs.
    if (!read->own_ssh && !detail::environment_variable("GIT_SSH_COMMAND") &&
        !detail::environment_variable("GIT_SSH"))
        env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
    const auto pushed = request.runner ? request.runner(args, std::nullopt, request.limit, env)
                                       : run_git_output(args, std::nullopt, request.limit, env);
    if (!pushed) {
        if (std::holds_alternative<GitRunError::Timeout>(pushed.error().kind))
            return share_failed(ShareError::Kind::Timeout,
                                "the push did not finish within " + limit_text(request.limit), pushed.error());
        return git_said_no(pushed.error(), "push");
    }
    if (pushed->exit_code != 0) {
        if (auto refused = push_refused(*pushed)) return std::unexpected(std::move(*refused));
        if (wanted_credentials(pushed->err))
            return share_failed(ShareError::Kind::Credentials,
                                "origin asked for credentials, and kiv starts no prompt for them: a credential"
                                " helper or an ssh agent lets kiv push",
                                nonzero(*pushed));
        return git_said_no(nonzero(*pushed), "push");
    }
    report.before = *fetched;
    report.pushed = head->commit;
    // The person may have committed while the push ran: git pushed the
    // branch as it stood then, and the tracking ref says which.
    if (const auto now = detail::read_ref(*dirs, "refs/remotes/origin/" + facts.branch)) report.pushed = *now;
    if (request.record)
        (void)record_action(top, {KivAction::Kind::Push, facts.branch, *report.before, *report.pushed});
    return report;
}

std::expected<void, std::error_code> stop_pushing(const fs::path& top, std::string_view words) {
    const std::string now = now_timestamp();
    return update_worktree_record(worktree_key(top), [&](WorktreeRecord& r) {
        r.push_stopped_ts = now;
        r.push_stopped_reason = std::string(words);
    });
}

std::expected<void, std::error_code> resume_pushing(const fs::path& top) {
    const auto key = worktree_key(top);
    // No record to change is no stop to lift: none is made for it.
    const auto records = load_worktree_records();
    const auto it = records.find(key);
    if (it == records.end() || !it->second.push_stopped_ts) return {};
    return update_worktree_record(key, [](WorktreeRecord& r) {
        r.push_stopped_ts.reset();
        r.push_stopped_reason.reset();
    });
}

PushRound push_round(const PushRequest& request, const std::function<bool()>& pull_again) {
    PushRound round;
    const auto records = load_worktree_records();
    if (const auto it = records.find(worktree_key(request.worktree));
        it != records.end() && it->second.push_stopped_ts) {
        round.stopped = it->second.push_stopped_reason.value_or("");
        return round;
    }
    auto pushed = push_shared(request);
    if (!pushed && decide_share_failure(pushed.error().kind, false) == ShareResponse::PullAndPushAgain) {
        // origin moved while kiv pushed: what arrived comes first, then the
        // push once more.
        if (!pull_again()) {
            round.error = std::move(pushed.error());
            round.response = ShareResponse::Quietly;
            return round;
        }
        round.pushed_again = true;
        pushed = push_shared(request);
    }
    if (pushed) {
        round.pushed = std::move(*pushed);
        return round;
    }
    round.response = decide_share_failure(pushed.error().kind, round.pushed_again);
    round.error = std::move(pushed.error());
    if (round.response == ShareResponse::StopPushing)
        if (const auto stopped = stop_pushing(request.worktree, round.error->message); !stopped)
            round.not_recorded = stopped.error().message();
    return round;
}

}  // namespace kiv
