#include <kiv/sync/share.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <kiv/sync/pull.hpp>
#include <kiv/text/shown.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/engine/session.hpp"
#include "sync/engine/query.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view push_key = "kivpush";
constexpr std::string_view new_files_key = "kivpushnewfiles";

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
        const std::size_t end = std::min(text.find('\0'), text.size());
        const std::string_view entry = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t newline = entry.find('\n');
        if (newline == std::string_view::npos)
            config[std::string(entry)] = std::nullopt;
        else
            config[std::string(entry.substr(0, newline))] = std::string(entry.substr(newline + 1));
    }
    return config;
}

std::string operation_name(detail::Operation op) {
    using enum detail::Operation;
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
    bool deleted_in_index = false;
};

std::vector<StatusEntry> parse_status(std::string_view text) {
    std::vector<StatusEntry> entries;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\0'), text.size());
        std::string_view entry = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const char kind = entry.empty() ? '\0' : entry[0];
        const int fields = kind == '1' ? 8 : kind == '2' ? 9 : kind == 'u' ? 10 : kind == '?' ? 1 : -1;
        if (fields < 0) continue;
        StatusEntry e{kind, {}};
        e.deleted_in_index = (kind == '1' || kind == '2') && entry.size() > 2 && entry[2] == 'D';
        for (int i = 0; i < fields && !entry.empty(); ++i) {
            const std::size_t space = entry.find(' ');
            entry.remove_prefix(space == std::string_view::npos ? entry.size() : space + 1);
        }
        e.path = std::string(entry);
        if (kind == '2') {
            const std::size_t old_end = std::min(text.find('\0'), text.size());
            e.old_path = std::string(text.substr(0, old_end));
            text.remove_prefix(std::min(old_end + 1, text.size()));
        }
        if (!e.path.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folder_of(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// What the file holds, as a commit would take it: a link's target, a
// file's bytes (none past the limit: it is held back for its size).
struct FileSeen {
    bool exists = false;
    std::uint64_t size = 0;
    std::string content;
};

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
    if (ec || seen.size > size_limit) return seen;
    std::ifstream in(file, std::ios::binary);
    seen.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return seen;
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
        const std::size_t end = std::min(text.find('\0'), text.size());
        if (field % 3 == 2) lfs.push_back(text.substr(0, end) == "lfs");
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    lfs.resize(paths.size(), false);
    return lfs;
}

}  // namespace

std::expected<void, PullError> write_share_setting(const fs::path& top, const std::string& branch,
                                                   ShareSetting setting, std::chrono::nanoseconds limit,
                                                   const GitRunner& runner) {
    if (auto refused = check_branch_name(branch)) return std::unexpected(std::move(*refused));
    const std::string section = "branch." + branch + ".";
    for (const auto& [key, value] :
         {std::pair{"kivPush", setting.on}, std::pair{"kivPushNewFiles", setting.new_files}}) {
        std::vector<std::string> args{"config", "--local"};
        if (setting.on)
            args.insert(args.end(), {section + key, value ? "true" : "false"});
        else
            args.insert(args.end(), {"--unset-all", section + key});
        const auto done = detail::git_in(top, args, limit, runner);
        // Exit 5: there was nothing to remove.
        const auto* nz = done ? nullptr : std::get_if<GitRunError::Nonzero>(&done.error().kind);
        if (!done && !(nz && nz->exit_code == 5 && !setting.on)) return detail::query_failed(done.error());
    }
    return {};
}

std::expected<ShareLook, PullError> look_at_share(const fs::path& top, std::chrono::nanoseconds limit,
                                                  std::uint64_t size_limit, const GitRunner& runner) {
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

    const auto listed = detail::git_in(top, {"config", "-z", "--list"}, limit, runner);
    if (!listed) return detail::query_failed(listed.error());
    const auto config = parse_config(*listed);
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

    std::vector<std::string> args{"--no-optional-locks", "-C", detail::path_text(top), "status",
                                  "--porcelain=v2", "-z", "--untracked-files=all"};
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
        // An editor's own files are not the person's work.
        if (is_editor_file(base_name(entry.path))) continue;
        if (!entry.old_path.empty()) look.files.push_back({entry.old_path, true, true});
        FileSeen file = see_file(top / detail::path_from_text(entry.path), size_limit);
        look.files.push_back({entry.path, entry.kind != '?', !file.exists || entry.deleted_in_index});
        if (look.files.back().deleted) continue;
        if (file.size > size_limit) large.push_back(entry.path);
        folders.try_emplace(std::string(folder_of(entry.path)));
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
        const bool covered = at != large.end() && lfs[static_cast<std::size_t>(at - large.begin())];
        c.held = hold_back({c.path, file.size, covered, file.content}, size_limit);
        c.open_in_editor = open_in_editor(base_name(c.path), folders.find(folder_of(c.path))->second);
    }
    return look;
}

std::vector<std::string> files_to_commit(const ShareLook& look) {
    std::vector<std::string> files;
    for (const auto& c : look.files)
        if ((c.tracked || look.setting.new_files) && !c.held && !c.open_in_editor) files.push_back(c.path);
    return files;
}

}  // namespace kiv
