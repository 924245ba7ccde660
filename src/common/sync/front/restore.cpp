#include <kiv/sync/restore.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <system_error>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "file_lock/file_lock.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/engine/stash_entry.hpp"
#include "sync/engine/pull_lock.hpp"
#include "sync/engine/steps.hpp"
#include "sync/repo/worktree_state.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Kind = PullError::Kind;
using GitResult = std::expected<std::string, GitRunError>;

constexpr std::string_view symlink_mode = "120000";
constexpr std::string_view gitlink_mode = "160000";
constexpr std::string_view executable_mode = "100755";

// One file of a stash entry as git's raw diff (or ls-tree) gives it: what
// the entry holds at that path.
struct Change {
    std::string mode;
    std::string blob;
    char status = 'A';
    std::string path;
};

// A kiv entry with what restoring it needs beyond what the listing shows.
struct Entry {
    SetAsideEntry shown;
    std::vector<std::string> parents;
    bool tree_readable = false;
    bool untracked_readable = false;
    std::vector<Change> tracked;
    std::vector<Change> untracked;
};

struct Listing {
    /// Every entry's name, the person's too, for a refusal that says why.
    std::vector<std::string> all_names;
    std::vector<Entry> entries;
};

std::expected<GitOutput, GitRunError> git_out(const fs::path& top, std::vector<std::string> args,
                                              std::chrono::nanoseconds limit, std::string_view input = {},
                                              const GitEnvironment& env = {}) {
    args.insert(args.begin(), {"-C", detail::path_text(top)});
    std::optional<std::span<const std::byte>> bytes;
    if (!input.empty()) bytes = std::as_bytes(std::span(input.data(), input.size()));
    return run_git_output(args, bytes, limit, env);
}

GitResult git_text(const fs::path& top, std::vector<std::string> args, std::chrono::nanoseconds limit,
                   const GitEnvironment& env = {}) {
    return to_run_git_result(git_out(top, std::move(args), limit, {}, env));
}

// Output git wrote for a command that succeeded, bytes as they are.
std::expected<std::string, GitRunError> git_bytes(const fs::path& top, std::vector<std::string> args,
                                                  std::chrono::nanoseconds limit, std::string_view input = {}) {
    auto out = git_out(top, std::move(args), limit, input);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(std::move(out->err)), out->exit_code, 0}});
    return std::move(out->out);
}

PullError failure(GitRunError error, PullStep step, std::string message, std::chrono::nanoseconds limit) {
    const Kind kind = std::holds_alternative<GitRunError::SpawnFailed>(error.kind) ? Kind::GitMissing
                      : std::holds_alternative<GitRunError::Timeout>(error.kind)   ? Kind::Timeout
                                                                                   : Kind::GitFailed;
    PullError e{kind, step, std::move(error), std::move(message), {}};
    if (kind == Kind::Timeout) e.limit = e.next_limit = limit;
    return e;
}

std::string shown_git_name(std::string_view name) { return shown_name(lossy_utf8(name)); }

std::optional<std::chrono::sys_seconds> seconds_since_epoch(std::string_view text) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(n));
}

// "git diff-tree -r -z --stdin" in raw form: each commit's id, then a
// ":<old mode> <new mode> <old id> <new id> <status>" record and its path
// for each file. A commit whose diff is empty shows no id at all.
std::map<std::string, std::vector<Change>, std::less<>> parse_raw_diffs(std::string_view out) {
    std::map<std::string, std::vector<Change>, std::less<>> diffs;
    std::vector<Change>* current = nullptr;
    const auto tokens = split_fields(out, '\0');
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        if (!token.starts_with(':')) {
            if (!token.empty()) current = &diffs[std::string(token)];
            continue;
        }
        if (i + 1 >= tokens.size()) break;
        const auto fields = split_fields(token.substr(1), ' ');
        const std::string_view path = tokens[++i];
        if (current == nullptr || fields.size() != 5 || fields[4].empty()) continue;
        current->push_back({std::string(fields[1]), std::string(fields[3]), fields[4][0], std::string(path)});
    }
    return diffs;
}

// "git ls-tree -r -z": "<mode> <type> <id>\t<path>" for each file.
std::vector<Change> parse_ls_tree(std::string_view out) {
    std::vector<Change> files;
    for (const auto record : split_fields(out, '\0')) {
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        const auto fields = split_fields(record.substr(0, tab), ' ');
        if (fields.size() != 3) continue;
        files.push_back({std::string(fields[0]), std::string(fields[2]), 'A', std::string(record.substr(tab + 1))});
    }
    return files;
}

bool is_kiv_message(std::string_view message) {
    return message.starts_with("kiv: ") || message.find(": kiv: ") != std::string_view::npos;
}

// Whether each object of the entries can be read, in one git run: a parent
// that git gc pruned is missing, and peeling a commit to its tree reads the
// commit, so "<id>^{tree}" answers for both.
struct Readable {
    std::optional<std::string> head;
    std::vector<bool> found;
};

std::expected<Readable, GitRunError> check_objects(const fs::path& top, const std::vector<std::string>& names,
                                                   std::chrono::nanoseconds limit) {
    std::string input = "HEAD\n";
    for (const auto& name : names) input += name + "\n";
    const auto out = git_bytes(top, {"cat-file", "--batch-check"}, limit, input);
    if (!out) return std::unexpected(out.error());
    const auto lines = split_fields(*out, '\n');
    // "<id> <type> <size>" for an object found; "<name> missing" (or
    // "ambiguous") otherwise.
    const auto found = [&](std::size_t i) { return i < lines.size() && split_fields(lines[i], ' ').size() == 3; };
    Readable readable;
    if (found(0)) readable.head = std::string(split_fields(lines[0], ' ')[0]);
    for (std::size_t i = 0; i < names.size(); ++i) readable.found.push_back(found(i + 1));
    return readable;
}

std::expected<Listing, PullError> list_entries(const fs::path& top, std::chrono::nanoseconds limit) {
    const auto listed = git_text(top, {"stash", "list", "--format=%gd%x09%H%x09%P%x09%ct%x09%gs"}, limit);
    if (!listed) return std::unexpected(failure(listed.error(), PullStep::Check, {}, limit));
    Listing listing;
    for (const auto line : split_fields(*listed, '\n')) {
        const auto fields = split_fields(line, '\t');
        if (fields.empty() || fields[0].empty()) continue;
        listing.all_names.emplace_back(fields[0]);
        if (fields.size() < 5) continue;
        // The message is the rest of the line, tabs and all.
        const std::size_t at = static_cast<std::size_t>(fields[4].data() - line.data());
        const std::string_view subject = line.substr(at);
        if (!is_kiv_message(subject)) continue;
        Entry e;
        e.shown.name = std::string(fields[0]);
        e.shown.commit = std::string(fields[1]);
        e.shown.message = std::string(subject);
        e.shown.time = seconds_since_epoch(fields[3]);
        for (const auto parent : split_fields(fields[2], ' '))
            if (!parent.empty()) e.parents.emplace_back(parent);
        listing.entries.push_back(std::move(e));
    }
    if (listing.entries.empty()) return listing;

    std::vector<std::string> names;
    for (const auto& e : listing.entries) {
        names.push_back(e.shown.commit + "^{tree}");
        for (const auto& p : e.parents) names.push_back(p + "^{tree}");
    }
    const auto readable = check_objects(top, names, limit);
    if (!readable) return std::unexpected(failure(readable.error(), PullStep::Check, {}, limit));

    // The tracked part of each entry measured from its first parent, as git
    // stash show does; from HEAD once that parent is gone. The untracked
    // part is the third parent's tree, a commit of its own with no parent.
    std::string input;
    std::vector<Entry*> from_nothing;
    std::size_t next = 0;
    for (auto& e : listing.entries) {
        e.tree_readable = readable->found[next++];
        std::vector<bool> parent_found;
        for (std::size_t i = 0; i < e.parents.size(); ++i) parent_found.push_back(readable->found[next++]);
        const bool has_untracked = e.parents.size() == 3;
        e.untracked_readable = has_untracked && parent_found[2];
        e.shown.applicable = e.tree_readable && (e.parents.size() == 2 || has_untracked) &&
                             std::all_of(parent_found.begin(), parent_found.end(), [](bool b) { return b; });
        const std::optional<std::string> base = !parent_found.empty() && parent_found[0] ? std::optional(e.parents[0])
                                                                                          : readable->head;
        if (e.tree_readable && base)
            input += e.shown.commit + " " + *base + "\n";
        else if (e.tree_readable)
            from_nothing.push_back(&e);
        if (e.untracked_readable) input += e.parents[2] + "\n";
    }
    if (!input.empty()) {
        const auto out = git_bytes(top, {"diff-tree", "-r", "-z", "--root", "--no-renames", "--stdin"}, limit, input);
        if (!out) return std::unexpected(failure(out.error(), PullStep::Check, {}, limit));
        auto diffs = parse_raw_diffs(*out);
        for (auto& e : listing.entries) {
            if (const auto it = diffs.find(e.shown.commit); it != diffs.end()) e.tracked = it->second;
            if (e.untracked_readable)
                if (const auto it = diffs.find(e.parents[2]); it != diffs.end()) e.untracked = it->second;
        }
    }
    // No first parent and no HEAD to measure from: all the tree holds.
    for (Entry* e : from_nothing) {
        const auto out = git_bytes(top, {"ls-tree", "-r", "-z", e->shown.commit + "^{tree}"}, limit);
        if (!out) return std::unexpected(failure(out.error(), PullStep::Check, {}, limit));
        e->tracked = parse_ls_tree(*out);
    }
    for (auto& e : listing.entries) {
        for (const auto& c : e.tracked) e.shown.files.push_back(c.path);
        for (const auto& c : e.untracked) e.shown.files.push_back(c.path);
    }
    return listing;
}

// "stash@{N}" for "stash@{N}" or "N"; nothing for anything else.
std::optional<std::string> entry_name(std::string_view entry) {
    std::string_view n = entry;
    if (n.starts_with("stash@{") && n.ends_with("}")) n = n.substr(7, n.size() - 8);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), index);
    if (n.empty() || ec != std::errc{} || end != n.data() + n.size()) return std::nullopt;
    return "stash@{" + std::to_string(index) + "}";
}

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

// Files put back without ever opening, following or replacing what the
// person has: a name is taken by anything there, a symbolic link included,
// and a folder in the way sends the files meant for it to one beside it.
class Placer {
public:
    explicit Placer(fs::path top) : top_(std::move(top)) {}

    /// The name the file now has (its own, or one beside it), or why it
    /// could not be written.
    std::expected<std::string, std::string> put(const Change& c, const std::string& bytes) {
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
            const auto written = write_new(p, c, bytes);
            if (!written) return std::unexpected(shown_git_name(name) + ": " + written.error().message());
            if (*written) return name;
        }
        return std::unexpected(shown_git_name(wanted) + ": every name beside it is taken");
    }

private:
    static constexpr int most_copies = 1000;

    // The folder (as git names it, "/" at its end) where `name` goes, made
    // as needed.
    std::expected<std::string, std::string> folder_for(std::string_view name) {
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
    std::expected<bool, std::error_code> make_folder(const std::string& name) {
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

    static bool holds(const fs::path& p, const fs::file_status& st, const Change& c, const std::string& bytes) {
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
    static std::expected<bool, std::error_code> write_new(const fs::path& p, const Change& c,
                                                          const std::string& bytes) {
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
        const fs::path temp = p.parent_path() / (".kiv-restore-" + std::to_string(now) + "-" +
                                                 std::to_string(made++) + ".tmp");
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out.flush()) {
                out.close();
                fs::remove(temp, ec);
                return std::unexpected(std::make_error_code(std::errc::io_error));
            }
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

    fs::path top_;
    // A folder whose name something else has now (as git names it) and the
    // one beside it that its files go to.
    std::map<std::string, std::string, std::less<>> moved_;
};

// The blob as a checkout writes it (the worktree's filters and line ends);
// git's own bytes where no filter can run. Nothing when git cannot read it.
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

// Writes each file where it was, or beside what has its name now.
std::expected<void, PullError> place_files(const fs::path& top, const std::vector<Change>& files,
                                           const std::string& entry, std::chrono::nanoseconds limit,
                                           RestoreReport& report) {
    Placer placer(top);
    for (const auto& c : files) {
        // Deleted in the entry, or a submodule: nothing a file can hold.
        if (c.status == 'D' || c.mode == gitlink_mode) continue;
        const auto bytes = blob_bytes(top, c, limit);
        if (!bytes)
            return std::unexpected(failure(bytes.error(), PullStep::Restore,
                                           "git could not read " + shown_git_name(c.path) + " of " + entry +
                                               "; what was put back stays, and so does " + entry,
                                           limit));
        if (!*bytes) {
            report.unreadable.push_back(c.path);
            continue;
        }
        const auto written = placer.put(c, **bytes);
        if (!written)
            return std::unexpected(PullError{Kind::GitFailed, PullStep::Restore, std::nullopt,
                                             "could not write " + written.error() +
                                                 "; what was put back stays, and so does " + entry,
                                             {}});
        if (*written == c.path)
            report.placed.push_back(c.path);
        else
            report.beside.emplace_back(c.path, *written);
    }
    return {};
}

// The names git lists, indented by a tab, when it refuses to overwrite them.
std::vector<std::string> refused_files(std::string_view err) {
    std::vector<std::string> files;
    for (auto line : split_fields(err, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('\t')) files.emplace_back(line.substr(1));
    }
    return files;
}

// The tracked changes merged into the files as they are now by git stash
// apply, whose three-way merge writes conflict markers as a pop would. The
// untracked files are left out of what git applies: git refuses the whole
// entry when one of their names is taken, and they are placed apart.
std::expected<void, PullError> apply_tracked(const fs::path& top, const Entry& e, std::chrono::nanoseconds limit,
                                             RestoreReport& report) {
    const std::string& name = e.shown.name;
    std::string commit = e.shown.commit;
    if (e.parents.size() == 3) {
        // A commit only git stash apply reads, never referenced: it needs a
        // name, not the person's.
        const GitEnvironment who{{"GIT_AUTHOR_NAME", "kiv"},
                                 {"GIT_AUTHOR_EMAIL", "kiv@localhost"},
                                 {"GIT_COMMITTER_NAME", "kiv"},
                                 {"GIT_COMMITTER_EMAIL", "kiv@localhost"}};
        const auto made = git_text(top,
                                   {"commit-tree", "--no-gpg-sign", e.shown.commit + "^{tree}", "-p", e.parents[0],
                                    "-p", e.parents[1], "-m", "kiv: tracked part of " + name},
                                   limit, who);
        if (!made)
            return std::unexpected(
                failure(made.error(), PullStep::Restore, name + " was not brought back: git could not read it", limit));
        commit = *made;
    }
    const auto applied = git_out(top, {"stash", "apply", "-q", commit}, limit);
    if (!applied)
        return std::unexpected(
            failure(applied.error(), PullStep::Restore, name + " may be partly back, and stays", limit));
    std::vector<std::string> conflicted;
    if (applied->exit_code != 0) {
        const auto unmerged = git_bytes(top, {"ls-files", "-u", "-z"}, limit);
        if (unmerged)
            for (const auto record : split_fields(*unmerged, '\0'))
                if (const std::size_t tab = record.find('\t'); tab != std::string_view::npos) {
                    std::string path(record.substr(tab + 1));
                    if (std::find(conflicted.begin(), conflicted.end(), path) == conflicted.end())
                        conflicted.push_back(std::move(path));
                }
        if (conflicted.empty()) {
            PullError e2 = failure(GitRunError{GitRunError::Nonzero{lossy_utf8(applied->err), applied->exit_code, 0}},
                                   PullStep::Restore, {}, limit);
            e2.conflicts = refused_files(lossy_utf8(applied->err));
            e2.message = name + " was not brought back" +
                         (e2.conflicts.empty() ? std::string(": git could not apply it")
                                               : ": it would overwrite your changes to " + shown_names(e2.conflicts) +
                                                     "; commit them or set them aside first");
            return std::unexpected(std::move(e2));
        }
    }
    for (const auto& c : e.tracked) {
        if (std::find(conflicted.begin(), conflicted.end(), c.path) == conflicted.end())
            report.merged.push_back(c.path);
    }
    report.conflicted = std::move(conflicted);
    return {};
}

bool drop_entry(const fs::path& top, const Entry& e, std::chrono::nanoseconds limit) {
    return detail::drop_stash_entry(
        [&](std::vector<std::string> args) { return git_text(top, std::move(args), limit); }, e.shown.commit);
}

}  // namespace

std::expected<std::vector<SetAsideEntry>, PullError> set_aside_entries(const fs::path& top,
                                                                      std::chrono::nanoseconds limit) {
    auto listing = list_entries(top, limit);
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<SetAsideEntry> entries;
    for (auto& e : listing->entries) entries.push_back(std::move(e.shown));
    return entries;
}

std::expected<RestoreReport, PullError> restore_set_aside(const fs::path& top, std::string_view entry,
                                                          std::chrono::nanoseconds limit) {
    const auto name = entry_name(entry);
    if (!name)
        return detail::refuse(Kind::NoSuchEntry, PullStep::Check,
                      shown_name(lossy_utf8(entry)) + " names no stash entry: give it as stash@{N}, or N");
    const auto dirs = detail::locate_git_dirs(top);
    if (!dirs) return detail::refuse(Kind::NotWorktreeTop, PullStep::Check, shown_path(top) + " is not the top level of a git worktree");

    // A pull under way would set aside what comes back here, or trip over it.
    std::error_code ec;
    const fs::path lock_file = fs::absolute(dirs->git_dir / detail::pull_lock_name, ec);
    auto lock = detail::take_pull_lock_file(ec ? std::nullopt : std::optional(lock_file),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!lock)
        return detail::refuse(Kind::Busy, PullStep::Check, "a pull of " + shown_path(top) + " is still under way");
    if (const auto op = detail::operation_under_way(*dirs); op != detail::Operation::None)
        return detail::refuse(Kind::OperationUnderWay, PullStep::Check, detail::operation_message(op, shown_path(top)));

    auto listing = list_entries(top, limit);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const auto found = std::find_if(listing->entries.begin(), listing->entries.end(),
                                    [&](const Entry& e) { return e.shown.name == *name; });
    if (found == listing->entries.end()) {
        const auto& all = listing->all_names;
        if (std::find(all.begin(), all.end(), *name) != all.end())
            return detail::refuse(Kind::NoSuchEntry, PullStep::Check, *name + " in " + shown_path(top) +
                                                  " was not set aside by kiv: 'git stash pop " + *name +
                                                  "' brings it back");
        return detail::refuse(Kind::NoSuchEntry, PullStep::Check, "there is no " + *name + " in " + shown_path(top));
    }
    const Entry& e = *found;

    RestoreReport report;
    report.entry = *name;
    if (!e.shown.applicable) {
        if (!e.tree_readable && !e.untracked_readable)
            return std::unexpected(PullError{Kind::GitFailed, PullStep::Restore, std::nullopt,
                                             *name + " can no longer be read: git has lost what it held", {}});
        // Its base may be gone, so nothing can be merged: what the tree holds
        // goes where nothing is, and beside whatever is there now.
        report.from_tree = true;
        if (auto placed = place_files(top, e.tracked, *name, limit, report); !placed)
            return std::unexpected(std::move(placed.error()));
        if (auto placed = place_files(top, e.untracked, *name, limit, report); !placed)
            return std::unexpected(std::move(placed.error()));
        return report;
    }
    if (!e.tracked.empty()) {
        auto applied = apply_tracked(top, e, limit, report);
        // The commonest way back after a pull: the file holds conflict
        // markers, which git will not merge into. The entry's versions are
        // what the person asks for; none of theirs is overwritten.
        if (!applied && !applied.error().conflicts.empty()) {
            report.changed_since = std::move(applied.error().conflicts);
            if (auto placed = place_files(top, e.tracked, *name, limit, report); !placed)
                return std::unexpected(std::move(placed.error()));
        } else if (!applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    if (auto placed = place_files(top, e.untracked, *name, limit, report); !placed)
        return std::unexpected(std::move(placed.error()));
    if (report.conflicted.empty() && report.unreadable.empty() && report.changed_since.empty())
        report.dropped = drop_entry(top, e, limit);
    return report;
}

}  // namespace kiv
