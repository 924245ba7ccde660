#include "sync/engine/update_support.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <kiv/text/text.hpp>

#include "sync/engine/step_support.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {

Scratch::Scratch(const Session& s, std::string_view name, std::string_view content) {
    if (const auto own = s.own_file(name); own && write_own_file(*own, content)) path_ = *own;
}

Scratch::~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
}

std::string Scratch::text() const { return path_text(path_); }


std::unexpected<PullError> failed(Session& s, GitRunError error, PullReport& report,
                                  PullStep step) {
    return recorded(s, git_failed(s, std::move(error), step, report));
}

// A command whose non-zero exit is a failure, with git's words.
std::expected<GitOutput, GitRunError> must(std::expected<GitOutput, GitRunError> out) {
    if (out && out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(out->err), out->exit_code, 0}});
    return out;
}

// Objects by name, in one git: "<name> missing" leaves a gap.
std::expected<std::vector<std::optional<std::string>>, GitRunError> read_objects(
    Session& s, const std::vector<std::string>& names) {
    std::string input;
    for (const auto& n : names) input += n + "\n";
    auto out = must(s.output({"cat-file", "--batch"}, s.options().command_limit, input));
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::optional<std::string>> objects;
    std::string_view rest = out->out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t eol = rest.find('\n');
        if (eol == std::string_view::npos) break;
        const std::string_view header = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        if (header.ends_with(" missing") || header.ends_with(" ambiguous")) {
            objects.emplace_back(std::nullopt);
            continue;
        }
        const std::size_t space = header.rfind(' ');
        std::size_t size = 0;
        for (const char c : header.substr(space + 1)) size = size * 10 + static_cast<std::size_t>(c - '0');
        if (size > rest.size()) break;
        objects.emplace_back(std::string(rest.substr(0, size)));
        rest.remove_prefix(std::min(size + 1, rest.size()));
    }
    objects.resize(names.size());
    return objects;
}

std::expected<std::vector<std::optional<std::string>>, GitRunError> object_ids(
    Session& s, const std::vector<std::string>& names) {
    std::string input;
    for (const auto& n : names) input += n + "\n";
    auto out = must(s.output({"cat-file", "--batch-check=%(objectname) %(objecttype)"}, s.options().command_limit, input));
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::optional<std::string>> ids;
    for (const auto line : split_fields(out->out, '\n')) {
        if (ids.size() == names.size()) break;
        // "<id> <type>" for an object found; "<name> missing" otherwise.
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && is_object_id(line.substr(0, space)))
            ids.emplace_back(std::string(line.substr(0, space)));
        else
            ids.emplace_back(std::nullopt);
    }
    ids.resize(names.size());
    return ids;
}

std::expected<std::string, GitRunError> blob_id(Session& s, const std::string& path, std::string_view content,
                                                bool write) {
    std::vector<std::string> args{"hash-object", "--stdin", "--path=" + path};
    if (write) args.insert(args.begin() + 1, "-w");
    auto out = must(s.output(std::move(args), s.options().command_limit, content));
    if (!out) return std::unexpected(std::move(out.error()));
    std::string id = out->out.substr(0, out->out.find('\n'));
    if (!is_object_id(id))
        return std::unexpected(GitRunError{GitRunError::Nonzero{"git hash-object gave no id\n", 128, 0}});
    return id;
}

namespace {

namespace fs = std::filesystem;

// git's lockfile words (lockfile.c), as its read-tree would fail with them,
// so a lock of the person's reads the same whoever met it first.
GitRunError lock_refused(const fs::path& lock, const std::error_code& ec) {
    std::string text = "fatal: Unable to create '" + path_text(lock) + "': " +
                       (ec == std::errc::file_exists ? std::string("File exists") : ec.message()) + ".\n";
    if (ec == std::errc::file_exists)
        text += "\nAnother git process seems to be running in this repository, e.g.\n"
                "an editor opened by 'git commit'. Please make sure all processes\n"
                "are terminated then try again. If it still fails, a git process\n"
                "may have crashed in this repository earlier:\n"
                "remove the file manually to continue.\n";
    return GitRunError{GitRunError::Nonzero{std::move(text), 128, 0}};
}

GitRunError not_copied(const fs::path& copy, const std::error_code& ec) {
    return GitRunError{GitRunError::Nonzero{
        "fatal: unable to copy the index to '" + path_text(copy) + "': " + ec.message() + "\n", 128, 0}};
}

}  // namespace

std::expected<HeldUpdate, GitRunError> HeldUpdate::take(Session& s) {
    if (!s.dirs()) return std::unexpected(GitRunError{GitRunError::Nonzero{"fatal: not a git repository\n", 128, 0}});
    const auto copy = s.own_file(update_index_name);
    if (!copy)
        return std::unexpected(not_copied(s.dirs()->git_dir / update_index_name,
                                          std::make_error_code(std::errc::is_a_directory)));
    auto lock = IndexLock::take(*s.dirs());
    if (!lock) return std::unexpected(lock_refused(s.dirs()->git_dir / "index.lock", lock.error()));
    // Copied only now that no git can write the index: the copy is the
    // person's index as it stands. git trusts an entry's file times only
    // when they are older than the index itself and reads the file
    // otherwise; the copy keeps the index's time, or a save in the same
    // second as git's last look would pass for unchanged, and be written over.
    std::error_code ec;
    const auto when = fs::last_write_time(lock->index(), ec);
    if (ec == std::errc::no_such_file_or_directory) {
        // No index yet: git reads none as empty, and so it reads the copy.
        fs::remove(*copy, ec);
        return HeldUpdate(std::move(*lock), *copy);
    }
    if (!ec)
        if (const auto made = copy_to_own_file(lock->index(), *copy); !made) ec = made.error();
    if (!ec) fs::last_write_time(*copy, when, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(*copy, ignored);
        return std::unexpected(not_copied(*copy, ec));
    }
    return HeldUpdate(std::move(*lock), *copy);
}

HeldUpdate::HeldUpdate(HeldUpdate&& other) noexcept
    : lock_(std::move(other.lock_)), copy_(std::exchange(other.copy_, fs::path())) {}

HeldUpdate::~HeldUpdate() {
    std::error_code ec;
    if (!copy_.empty()) fs::remove(copy_, ec);
}

std::expected<std::string, GitRunError> HeldUpdate::read_tree(Session& s, const std::string& from,
                                                              const std::string& to, std::chrono::nanoseconds limit) {
    return s.git({"read-tree", "-m", "-u", from, to}, limit, {{"GIT_INDEX_FILE", path_text(copy_)}});
}

std::expected<std::string, GitRunError> HeldUpdate::read_index(Session& s, const std::string& from,
                                                               const std::string& to, std::chrono::nanoseconds limit) {
    // Only the index moves, and the files stay whatever the person saved
    // since: without -i, git refuses any path they saved again, at every
    // look for as long as the save stands.
    return s.git({"read-tree", "-m", "-i", from, to}, limit, {{"GIT_INDEX_FILE", path_text(copy_)}});
}

std::expected<void, std::error_code> HeldUpdate::commit() {
    auto done = lock_.commit(copy_);
    // Moved, it is the index now; not moved, it goes with the lock.
    std::error_code ec;
    if (!done) fs::remove(copy_, ec);
    copy_.clear();
    return done;
}

}  // namespace kiv::detail
