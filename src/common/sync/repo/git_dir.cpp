#include "sync/repo/git_dir.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <kiv/text/text.hpp>

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;

// A ".git" or "commondir" file is one short line; anything longer is not one.
constexpr std::streamsize max_pointer_file = 64 * 1024;

std::optional<std::string> read_up_to(const fs::path& path, std::streamsize max) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(max), '\0');
    in.read(bytes.data(), max);
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    return read_up_to(path, max_pointer_file);
}

// The stash's reflog grows a line per entry; only its tail is read.
std::optional<std::string> read_small_log(const fs::path& path) {
    constexpr std::streamsize tail = 64 * 1024;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    if (size <= static_cast<std::uintmax_t>(tail)) return read_up_to(path, tail);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size) - tail);
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    in.read(bytes.data(), tail);
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A path need not be UTF-8: a line that is not is trimmed of ASCII white
// space only, and keeps its bytes.
std::string_view trim_line(std::string_view line) noexcept {
    if (is_valid_utf8(line)) return trim_unicode_whitespace(line);
    while (!line.empty() && ascii_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && ascii_space(line.back())) line.remove_suffix(1);
    return line;
}

fs::path from(const fs::path& base, std::string_view text) {
    const fs::path p = path_from_text(text);
    return p.is_absolute() ? p : base / p;
}

bool directory_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_leftover(const fs::path& relative, const std::string& name) {
    if (name.ends_with(".lock")) return true;
    const auto first = relative.begin();
    return first != relative.end() && *first == "objects" &&
           (name.starts_with("tmp_pack_") || name.starts_with("tmp_idx_"));
}

// Where a sweep may look. From a linked worktree the common directory is
// shared with the other worktrees, and only what all of them share belongs to
// this pull's git as much as to theirs: the main worktree's index, HEAD and
// rebase state are its own.
enum class Scope { Everything, SharedOnly };

// Per-worktree refs that live in the common directory's refs/ all the same.
bool per_worktree_refs(const fs::path& relative) {
    auto it = relative.begin();
    if (it == relative.end() || *it != "refs" || ++it == relative.end()) return false;
    return *it == "bisect" || *it == "worktree" || *it == "rewritten";
}

// At the top of the common directory, what every worktree shares.
bool shared_top(const std::string& name) {
    return name == "refs" || name == "objects" || name == "logs" || name == "packed-refs.lock" ||
           name == "shallow.lock";
}

void sweep(const fs::path& root, std::chrono::system_clock::time_point since, Scope scope) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        const std::string name = path_text(it->path().filename());
        std::error_code type_ec;
        const fs::file_status st = it->symlink_status(type_ec);
        if (type_ec) continue;
        const bool top = it.depth() == 0;
        if (fs::is_directory(st)) {
            // Other worktrees' locks belong to the gits working there, and a
            // submodule's repository is not ours to touch. Loose objects hold
            // no locks worth the walk.
            const bool in_objects = it.depth() == 1 && *relative.begin() == "objects";
            const bool in_logs = it.depth() == 1 && *relative.begin() == "logs";
            if ((top && (name == "worktrees" || name == "modules")) ||
                (top && scope == Scope::SharedOnly && !shared_top(name)) ||
                (in_objects && name != "pack" && name != "info") ||
                (in_logs && scope == Scope::SharedOnly && name != "refs") ||
                (scope == Scope::SharedOnly && per_worktree_refs(relative)))
                it.disable_recursion_pending();
            continue;
        }
        if (top && scope == Scope::SharedOnly && !shared_top(name)) continue;
        if (!fs::is_regular_file(st) || !is_leftover(relative, name)) continue;
        const auto created = file_created_at(it->path());
        if (created && *created >= since) fs::remove(it->path(), type_ec);
    }
}

// A file's first line without its line end; nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path& path) {
    auto bytes = read_small_file(path);
    if (!bytes) return std::nullopt;
    bytes->resize(std::min(bytes->find('\n'), bytes->size()));
    if (!bytes->empty() && bytes->back() == '\r') bytes->pop_back();
    return bytes;
}

// Per-worktree refs live in the worktree's own git directory, the rest in
// the common one.
const fs::path& ref_home(const GitDirs& dirs, std::string_view ref) {
    const bool own = ref == "HEAD" || ref.starts_with("refs/bisect/") ||
                     ref.starts_with("refs/worktree/") || ref.starts_with("refs/rewritten/");
    return own ? dirs.git_dir : dirs.common_dir;
}

std::optional<std::string> packed_ref(const fs::path& common_dir, std::string_view ref) {
    std::ifstream in(common_dir / "packed-refs", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string_view name = std::string_view(line).substr(space + 1);
        if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
        if (name == ref && is_object_id(line.substr(0, space))) return line.substr(0, space);
    }
    return std::nullopt;
}

std::vector<fs::path> gitdir_lines(std::string_view bytes, const fs::path& base) {
    std::vector<fs::path> dirs;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = trim_line(bytes.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("gitdir:")) continue;
        dirs.push_back(from(base, trim_line(line.substr(7))));
    }
    return dirs;
}

}  // namespace

bool is_object_id(std::string_view text) noexcept {
    return (text.size() == 40 || text.size() == 64) &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<fs::path> linked_git_dirs(const fs::path& worktree) {
    const auto bytes = read_small_file(worktree / ".git");
    if (!bytes) return {};
    return gitdir_lines(*bytes, worktree);
}

bool is_worktree_top(const fs::path& worktree) {
    std::error_code ec;
    const fs::file_status st = fs::status(worktree / ".git", ec);
    return !ec && (fs::is_directory(st) || fs::is_regular_file(st));
}

std::optional<GitDirs> locate_git_dirs(const fs::path& worktree) {
    const fs::path dot_git = worktree / ".git";
    GitDirs dirs;
    if (directory_exists(dot_git)) {
        dirs.git_dir = dot_git;
    } else {
        for (const fs::path& dir : linked_git_dirs(worktree)) {
            if (!directory_exists(dir)) continue;
            dirs.git_dir = dir;
            break;
        }
    }
    if (dirs.git_dir.empty()) return std::nullopt;
    dirs.common_dir = dirs.git_dir;
    if (const auto bytes = read_small_file(dirs.git_dir / "commondir")) {
        const std::string_view text = *bytes;
        const fs::path common = from(dirs.git_dir, trim_line(text.substr(0, text.find('\n'))));
        if (directory_exists(common)) dirs.common_dir = common;
    }
    return dirs;
}

void remove_leftovers(const GitDirs& dirs, std::chrono::system_clock::time_point since) {
    sweep(dirs.git_dir, since, Scope::Everything);
    std::error_code ec;
    if (!fs::equivalent(dirs.git_dir, dirs.common_dir, ec) && !ec)
        sweep(dirs.common_dir, since, Scope::SharedOnly);
}

std::vector<fs::path> repository_folders(const GitDirs& dirs, const fs::path& worktree) {
    std::vector<fs::path> folders{worktree, dirs.git_dir, dirs.common_dir};
    // An ordinary repository's common directory is the main worktree's ".git".
    if (dirs.common_dir.filename() == ".git") folders.push_back(dirs.common_dir.parent_path());
    std::error_code ec;
    for (fs::directory_iterator it(dirs.common_dir / "worktrees", ec), end; !ec && it != end;
         it.increment(ec)) {
        // "gitdir" there names the linked worktree's ".git" file.
        if (const auto line = first_line(it->path() / "gitdir"))
            folders.push_back(from(it->path(), trim_line(*line)).parent_path());
    }
    for (fs::path& f : folders) {
        std::error_code abs_ec;
        const fs::path canonical = fs::weakly_canonical(fs::absolute(f, abs_ec), abs_ec);
        if (!abs_ec) f = canonical;
    }
    return folders;
}

std::optional<Head> read_head(const GitDirs& dirs) {
    const auto line = first_line(dirs.git_dir / "HEAD");
    if (!line) return std::nullopt;
    const std::string_view text = trim_line(*line);
    if (is_object_id(text)) return Head{"", std::string(text)};
    if (!text.starts_with("ref:")) return std::nullopt;
    Head head{std::string(trim_line(text.substr(4))), ""};
    if (auto commit = read_ref(dirs, head.ref)) head.commit = std::move(*commit);
    return head;
}

std::optional<std::string> read_ref(const GitDirs& dirs, std::string_view ref) {
    if (ref.empty() || ref.find("..") != std::string_view::npos) return std::nullopt;
    const fs::path& home = ref_home(dirs, ref);
    if (const auto line = first_line(home / path_from_text(ref))) {
        const std::string_view id = trim_line(*line);
        if (is_object_id(id)) return std::string(id);
    }
    return packed_ref(dirs.common_dir, ref);
}

std::optional<std::string> stash_top(const GitDirs& dirs) {
    const auto bytes = read_small_log(dirs.common_dir / "logs" / "refs" / "stash");
    if (!bytes) return std::nullopt;
    // Each reflog line reads "<old> <new> <who> <when>\t<message>"; the
    // newest entry is the last line.
    std::string_view text = *bytes;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t start = text.rfind('\n');
    const std::string_view line = text.substr(start == std::string_view::npos ? 0 : start + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view id = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    if (!is_object_id(id)) return std::nullopt;
    return std::string(id);
}

}  // namespace kiv::detail
