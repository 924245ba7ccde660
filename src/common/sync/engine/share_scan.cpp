/*
 * Looks through the commits between two points of a branch and reports the files they bring,
 * marking those that may not be published. scan_commits passes data through four git runs, each
 * fed by the one before: the commit ids, the entries those commits changed, the sizes of their
 * contents, and the contents small enough to read. Each pair of path and content is then judged
 * once. held_commits_text turns the held ones into the message the person reads.
 */
#include <kiv/sync/share.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/engine/query.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A nonzero exit becomes an error here, with git's stderr and exit code kept, so callers that get
// a value know git succeeded and test only once.
std::expected<GitOutput, GitRunError> git_with_input(const fs::path& top, std::vector<std::string> args,
                                                     const std::string& input, std::chrono::nanoseconds limit,
                                                     const GitRunner& runner) {
    args.insert(args.begin(), {"-C", detail::path_text(top)});
    const auto bytes = std::as_bytes(std::span(input.data(), input.size()));
    auto out = detail::run_through(runner, args, bytes, limit);
    if (out && out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{out->err, out->exit_code, 0}});
    return out;
}

// git writes an id of zeros for a side that does not exist. Testing the digits rather than a
// length suits both 40 and 64 digit ids.
bool zero_id(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

struct Added {
    std::string commit, path, blob;
};

// "git diff-tree --stdin -r -z -c": each commit's id, then its entries
// ":MODE... ID... STATUS\0PATH\0", a merge's with a colon per parent; the
// last mode and id are the result's.
std::vector<Added> parse_diff_tree(std::string_view text) {
    // Commit ids and entries share one stream, so `commit` carries over to every entry until the
    // next id. A path is taken right after its entry, so one that itself starts with ':' is never
    // read as an entry.
    std::vector<Added> added;
    std::string commit;
    while (!text.empty()) {
        const std::string_view field = take_field(text, '\0');
        if (!field.starts_with(':')) {
            if (!field.empty()) commit = std::string(field);
            continue;
        }
        const std::string_view path = take_field(text, '\0');
        // The colons give the parent count, which places the result's fields. With one parent,
        // ":M1 M2 A B S" splits into five parts: mode at 1, id at 3. With two, "::M1 M2 M3 A B C
        // S" gives seven: mode at 2, id at 5.
        const std::size_t parents = field.find_first_not_of(':');
        std::vector<std::string_view> parts;
        for (std::string_view rest = field.substr(parents); !rest.empty();) {
            const std::size_t space = std::min(rest.find(' '), rest.size());
            parts.push_back(rest.substr(0, space));
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
        // The id sits at index 2 * parents + 1, so a shorter entry cannot be indexed and is passed
        // over.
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

// Returns passing files too, with `held` empty, so callers must look at that field and not at
// whether the list is empty. If a git run fails, the error is returned and no partial list.
std::expected<std::vector<CommittedFile>, PullError> scan_commits(const fs::path& top, const std::string& from,
                                                                  const std::string& to,
                                                                  std::chrono::nanoseconds limit,
                                                                  std::uint64_t size_limit,
                                                                  const GitRunner& runner) {
    // Commits are listed one by one because a push publishes history: a file added in one commit
    // and deleted in the next still goes out. Oldest first, so a repeated file is reported under
    // the commit that brought it in first.
    const auto listed = detail::git_in(top, {"rev-list", "--reverse", to, "^" + from, "--"}, limit, runner);
    if (!listed) return detail::query_failed(listed.error());
    if (listed->empty()) return std::vector<CommittedFile>{};
    // --no-renames keeps one path per entry, which parse_diff_tree relies on, and --no-abbrev
    // gives the full ids that cat-file's answers are matched by. For a merge, -c lists only files
    // that differ from all its parents.
    const auto diffs = git_with_input(top, {"diff-tree", "--stdin", "-r", "-z", "--no-renames", "--no-abbrev", "-c"},
                                      *listed + "\n", limit, runner);
    if (!diffs) return detail::query_failed(diffs.error());
    const std::vector<Added> added = parse_diff_tree(diffs->out);
    if (added.empty()) return std::vector<CommittedFile>{};

    // Each content's size first: one over the limit is not read at all.
    std::map<std::string, std::uint64_t, std::less<>> sizes;
    std::string blobs;
    // try_emplace succeeds only for a new id, so a content shared by several commits or paths is
    // asked for once.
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
        // A size equal to the limit is still read.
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
            // The content may hold newlines itself, so only the size tells where it ends. For "ID
            // 3\nhi\n\n" the three bytes are "hi\n", and the last newline is the one git adds,
            // skipped by the final + 1 below.
            const std::size_t size = std::strtoull(std::string(header.substr(space + 1)).c_str(), nullptr, 10);
            // Output that ends early stops the reading; contents not stored by then are held back
            // below.
            if (header_end + 1 + size > text.size()) break;
            contents.emplace(std::string(header.substr(0, space)), std::string(text.substr(header_end + 1, size)));
            text.remove_prefix(std::min(header_end + 1 + size + 1, text.size()));
        }
    }
    std::vector<CommittedFile> files;
    std::map<std::string, bool, std::less<>> judged;  // path and blob, once
    for (const Added& a : added) {
        // The key needs both parts, as hold_back judges the path as well as the bytes: the same
        // content under another name is judged again. A NUL cannot occur in a path, so it
        // separates the two without ambiguity.
        if (!judged.try_emplace(a.path + '\0' + a.blob, true).second) continue;
        const std::uint64_t size = sizes[a.blob];
        const auto content = contents.find(a.blob);
        CommittedFile f{a.commit, a.path, std::nullopt};
        // Size is tested first because contents over the limit were never read, and would
        // otherwise be reported as secret.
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

// Names the first three files and counts the rest: five held files give three names and " and 2
// more". `base` goes into the rebase command as it stands, so it must be something git can
// resolve, such as "origin/" and the branch.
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

}  // namespace kiv
