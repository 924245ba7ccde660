#include <kiv/sync/share.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include <kiv/sync/pull.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/engine/query.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view push_key = "kivpush";
constexpr std::string_view new_files_key = "kivpushnewfiles";
constexpr std::string_view leave_out_key = "kivleaveout";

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

// Every value of `key`, in the order git lists them: a key that holds a
// list, one value a line of the file.
std::vector<std::string> all_values(std::string_view text, std::string_view key) {
    std::vector<std::string> values;
    while (!text.empty()) {
        const std::string_view entry = take_field(text, '\0');
        const std::size_t newline = entry.find('\n');
        if (newline != std::string_view::npos && entry.substr(0, newline) == key)
            values.emplace_back(entry.substr(newline + 1));
    }
    return values;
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

std::expected<void, PullError> leave_out_of_commits(const fs::path& top, const std::string& branch,
                                                    const std::string& path, bool out, std::chrono::nanoseconds limit,
                                                    const GitRunner& runner) {
    if (auto refused = check_branch_name(branch)) return std::unexpected(std::move(*refused));
    const std::string key = "branch." + branch + ".kivLeaveOut";
    // The path is matched as it is, never as a pattern: a name may hold
    // anything a regular expression gives meaning to.
    const auto listed = detail::git_in(top, {"config", "--local", "--fixed-value", "--get-all", "--", key, path}, limit,
                                       runner);
    const auto* missing = listed ? nullptr : std::get_if<GitRunError::Nonzero>(&listed.error().kind);
    if (!listed && !(missing && missing->exit_code == 1)) return detail::query_failed(listed.error());
    if (out == bool(listed)) return {};
    const std::vector<std::string> args =
        out ? std::vector<std::string>{"config", "--local", "--add", "--", key, path}
            : std::vector<std::string>{"config", "--local", "--fixed-value", "--unset-all", "--", key, path};
    if (const auto done = detail::git_in(top, args, limit, runner); !done) return detail::query_failed(done.error());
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
    if (const auto op = detail::operation_under_way(*dirs); op != detail::Operation::None) {
        look.facts.operation = operation_name(op);
        const auto mark = op == detail::Operation::Rebase ? detail::read_rebase_mark(*dirs) : std::nullopt;
        const auto state = detail::rebase_state_dir(*dirs);
        look.facts.own_rebase = mark && state && detail::is_marked_rebase(*state, *mark);
    }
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
        look.left_out = all_values(without_origins(m.listed), section + std::string(leave_out_key));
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

}  // namespace kiv
