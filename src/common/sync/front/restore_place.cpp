#include "sync/front/restore_place.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <utility>

#include "sync/repo/git_dir.hpp"
#include "sync/repo/worktree_file.hpp"
#include "sync/policy/common.hpp"
#include "text/path_text.hpp"

namespace kiv::detail {

namespace fs = std::filesystem;

namespace {

// "daily.md" -> "daily (your copy).md", then "daily (your copy 2).md": a
// name that says whose the file is, with its extension kept so it still
// opens in the same program.
std::string beside_name(std::string_view name, int n) {
    const std::size_t slash = name.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot <= start) dot = name.size();
    const std::string label = n == 1 ? " (your copy)" : " (your copy " + std::to_string(n) + ")";
    return std::string(name.substr(0, dot)) + label + std::string(name.substr(dot));
}

std::optional<std::string> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> Placer::put(const Change& c, const std::string& bytes) {
    const auto folder = folder_for(c.path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const std::size_t slash = c.path.rfind('/');
    const std::string wanted = *folder + c.path.substr(slash == std::string::npos ? 0 : slash + 1);
    for (int n = 0; n <= most_copies; ++n) {
        const std::string name = n == 0 ? wanted : beside_name(wanted, n);
        const fs::path p = top_ / detail::path_from_text(name);
        std::error_code ec;
        const auto st = fs::symlink_status(p, ec);
        if (fs::exists(st)) {
            // Already there as it was: an earlier restore of a kept entry.
            if (holds(p, st, c, bytes)) return name;
            continue;
        }
        const auto written = write_new(name, c, bytes);
        if (!written) return std::unexpected(shown_git_name(name) + ": " + written.error().message());
        if (*written) return name;
    }
    return std::unexpected(shown_git_name(wanted) + ": every name beside it is taken");
}

// The folder (as git names it, "/" at its end) where `name` goes, made
// as needed.
std::expected<std::string, std::string> Placer::folder_for(std::string_view name) {
    std::string original;
    std::string actual;
    for (;;) {
        const std::size_t slash = name.find('/');
        if (slash == std::string_view::npos) return actual;
        original += name.substr(0, slash);
        name.remove_prefix(slash + 1);
        if (const auto it = moved_.find(original); it != moved_.end()) {
            actual = it->second;
        } else {
            const std::string wanted = actual + original.substr(original.rfind('/') + 1);
            std::string got = wanted;
            for (int n = 1;; ++n) {
                const auto made = make_folder(got);
                if (!made) return std::unexpected(shown_git_name(got) + ": " + made.error().message());
                if (*made) break;
                if (n > most_copies)
                    return std::unexpected(shown_git_name(wanted) + ": every name beside it is taken");
                got = beside_name(wanted, n);
            }
            if (got != wanted) moved_[original] = got;
            actual = got;
        }
        original += '/';
        actual += '/';
    }
}

// True when `name` is a folder now (made here when missing); false when
// something else has the name. A symbolic link, even to a folder, is
// never entered: what it leads to is not the worktree's.
std::expected<bool, std::error_code> Placer::make_folder(const std::string& name) {
    const fs::path p = top_ / detail::path_from_text(name);
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (fs::exists(st)) return fs::is_directory(st);
    fs::create_directory(p, ec);
    if (!ec) return true;
    st = fs::symlink_status(p);
    if (fs::exists(st)) return fs::is_directory(st);
    return std::unexpected(ec);
}

bool Placer::holds(const fs::path& p, const fs::file_status& st, const Change& c, const std::string& bytes) {
    std::error_code ec;
    if (c.mode == symlink_mode) {
        if (!fs::is_symlink(st)) return false;
        const auto target = fs::read_symlink(p, ec);
        return !ec && detail::path_text(target) == bytes;
    }
    if (!fs::is_regular_file(st) || fs::file_size(p, ec) != bytes.size() || ec) return false;
    return file_bytes(p) == bytes;
}

// Writes the file under a name nothing has: true once written, false
// when the name was taken meanwhile. The bytes go to a file of our own
// first, then a hard link gives them the name, which the system refuses
// when anything has it; no file the person might be saving is opened.
std::expected<bool, std::error_code> Placer::write_new(const std::string& name, const Change& c,
                                                      const std::string& bytes) const {
    const fs::path p = top_ / detail::path_from_text(name);
    std::error_code ec;
    if (c.mode == symlink_mode) {
        fs::create_symlink(detail::path_from_text(bytes), p, ec);
        if (!ec) return true;
        if (fs::exists(fs::symlink_status(p))) return false;
        // Where links cannot be made, git writes the link's text in a
        // plain file; so does this.
    }
    static std::atomic<unsigned> made{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::size_t slash = name.rfind('/');
    const std::string temp_name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) +
                                  ".kiv-restore-" + std::to_string(now) + "-" + std::to_string(made++) + ".tmp";
    const fs::path temp = top_ / detail::path_from_text(temp_name);
    // Written as every file kiv puts in the worktree: folder by folder from
    // the top, never through a link that took a folder's place since it was
    // looked at.
    if (!write_worktree_file(top_, temp_name, bytes)) {
        fs::remove(temp, ec);
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    if (c.mode == executable_mode) {
        // Execute where the file may be read, as git's checkout does
        // within the person's umask.
        const auto perms = fs::status(temp, ec).permissions();
        fs::perms exec = fs::perms::none;
        if ((perms & fs::perms::owner_read) != fs::perms::none) exec |= fs::perms::owner_exec;
        if ((perms & fs::perms::group_read) != fs::perms::none) exec |= fs::perms::group_exec;
        if ((perms & fs::perms::others_read) != fs::perms::none) exec |= fs::perms::others_exec;
        fs::permissions(temp, exec, fs::perm_options::add, ec);
    }
    std::error_code linked;
    fs::create_hard_link(temp, p, linked);
    bool written = !linked;
    if (linked) {
        // No hard links on this file system (FAT, some network shares):
        // a rename, once the name is seen free.
        std::error_code renamed;
        if (!fs::exists(fs::symlink_status(p, ec))) {
            fs::rename(temp, p, renamed);
            if (renamed) {
                fs::remove(temp, ec);
                return std::unexpected(renamed);
            }
            return true;
        }
    }
    fs::remove(temp, ec);
    return written;
}

std::expected<std::optional<std::string>, GitRunError> blob_bytes(const fs::path& top, const Change& c,
                                                                  std::chrono::nanoseconds limit) {
    if (c.mode != symlink_mode) {
        auto filtered = git_bytes(top, {"cat-file", "--filters", "--path=" + c.path, c.blob}, limit);
        if (filtered) return std::optional(std::move(*filtered));
        if (!detail::is_nonzero(filtered.error())) return std::unexpected(std::move(filtered.error()));
    }
    auto raw = git_bytes(top, {"cat-file", "blob", c.blob}, limit);
    if (raw) return std::optional(std::move(*raw));
    if (!detail::is_nonzero(raw.error())) return std::unexpected(std::move(raw.error()));
    return std::optional<std::string>();
}

}  // namespace kiv::detail
