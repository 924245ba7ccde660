/*
 * Finds the git directory behind a worktree and deletes lock and temporary pack files created
 * there since a given time. locate_git_dirs takes a ".git" directory as it is, or follows the
 * "gitdir:" lines of a ".git" file, then reads "commondir" to find the shared directory. The
 * resulting GitDirs goes to remove_leftovers, which sweeps one or both directories. A pointer file
 * that cannot be read counts as absent, and a file whose creation time cannot be told is kept.
 */
#include "sync/git_dir.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "text/text.hpp"

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;

// A ".git" or "commondir" file is one short line; anything longer is not one.
constexpr std::streamsize max_pointer_file = 64 * 1024;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::error_code ec;
    // Checked before opening, because opening a FIFO for reading would block until a writer came.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(max_pointer_file), '\0');
    in.read(bytes.data(), max_pointer_file);
    // A file shorter than the buffer sets eofbit and failbit, the usual case here, so only badbit
    // counts as an error; gcount() then gives the true length.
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
    // The temporary names count only below "objects", while ".lock" counts at every depth the
    // sweep reaches.
    return first != relative.end() && *first == "objects" &&
           (name.starts_with("tmp_pack_") || name.starts_with("tmp_idx_"));
}

void sweep(const fs::path& root, std::chrono::system_clock::time_point since) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // An error while advancing ends the walk, and whatever was not yet visited stays.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        const std::string name = path_text(it->path().filename());
        std::error_code type_ec;
        // The link itself is examined, not its target, so a symbolic link is neither entered nor
        // removed.
        const fs::file_status st = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_directory(st)) {
            // Other worktrees' locks belong to the gits working there, and a
            // submodule's repository is not ours to touch. Loose objects hold
            // no locks worth the walk.
            const bool top = it.depth() == 0;
            // For "objects/ab" the depth is 1 and the first component is "objects", so it is
            // skipped; "objects/pack" is walked.
            const bool in_objects = it.depth() == 1 && *relative.begin() == "objects";
            if ((top && (name == "worktrees" || name == "modules")) ||
                (in_objects && name != "pack" && name != "info"))
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st) || !is_leftover(relative, name)) continue;
        const auto created = file_created_at(it->path());
        // A file created exactly at `since` is removed, one created earlier is kept.
        if (created && *created >= since) fs::remove(it->path(), type_ec);
    }
}

std::vector<fs::path> gitdir_lines(std::string_view bytes, const fs::path& base) {
    std::vector<fs::path> dirs;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        // Without a final newline, find gives npos and min turns it into the size, so the last
        // line is still read; start then becomes size + 1 and ends the loop.
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = trim_line(bytes.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("gitdir:")) continue;
        dirs.push_back(from(base, trim_line(line.substr(7))));
    }
    return dirs;
}

}  // namespace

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
            // A stale pointer is passed over, and the first line that names an existing directory
            // wins.
            if (!directory_exists(dir)) continue;
            dirs.git_dir = dir;
            break;
        }
    }
    if (dirs.git_dir.empty()) return std::nullopt;
    dirs.common_dir = dirs.git_dir;
    if (const auto bytes = read_small_file(dirs.git_dir / "commondir")) {
        const std::string_view text = *bytes;
        // The path is relative to the git directory, not the worktree: "../.." in
        // /r/.git/worktrees/w leads to /r/.git. If the target is no directory, common_dir stays
        // equal to git_dir.
        const fs::path common = from(dirs.git_dir, trim_line(text.substr(0, text.find('\n'))));
        if (directory_exists(common)) dirs.common_dir = common;
    }
    return dirs;
}

void remove_leftovers(const GitDirs& dirs, std::chrono::system_clock::time_point since) {
    sweep(dirs.git_dir, since);
    std::error_code ec;
    // An ordinary repository has one directory for both roles and is swept once. If the comparison
    // itself fails, the common directory is left alone.
    if (!fs::equivalent(dirs.git_dir, dirs.common_dir, ec) && !ec) sweep(dirs.common_dir, since);
}

}  // namespace kiv::detail
