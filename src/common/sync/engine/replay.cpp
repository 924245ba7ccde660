#include "sync/engine/replay.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/policy/porcelain.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/worktree_file.hpp"
#include "sync/engine/stash_entry.hpp"
#include "sync/engine/step_support.hpp"
#include "sync/policy/common.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {

namespace fs = std::filesystem;
using Kind = PullError::Kind;
using Clock = std::chrono::system_clock;

namespace {

// A person who commits, resets or switches again and again while a pull
// runs gets the pull's word after this many looks, not an endless loop.
constexpr int max_looks = 3;

constexpr std::string_view set_aside_arrived_message =
    "kiv: your changes to files that also arrived, set aside for a pull";

std::string first_line(std::string_view text) {
    return std::string(text.substr(0, std::min(text.find('\n'), text.size())));
}

std::unexpected<PullError> failed(Session& s, GitRunError error, PullReport& report,
                                  PullStep step = PullStep::Rebase) {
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

struct Replay {
    std::optional<std::string> tip;
    std::uint64_t replayed = 0;
    /// Why it could not: the commit that conflicts and the files, or the
    /// branch's history is not a single line of its own commits.
    std::vector<std::string> conflicts;
    std::string conflicting_commit;
    bool not_linear = false;
};

// The rebased tree of commit `i`: merge-tree of origin's tip and the
// commit. Sets the conflict into `r` when there is one.
std::expected<std::optional<std::string>, PullError> merged_tree(Session& s, const std::string& up,
                                                                 const OwnCommit& c, Replay& r,
                                                                 PullReport& report) {
    auto merged = s.output({"merge-tree", "--write-tree", "--name-only", "--no-messages", up, c.id},
                           s.options().command_limit);
    if (!merged) return failed(s, std::move(merged.error()), report);
    const auto result = parse_merge_tree(merged->out, merged->exit_code);
    if (!result)
        return failed(s, GitRunError{GitRunError::Nonzero{lossy_utf8(merged->err), merged->exit_code, 0}}, report);
    if (!result->conflicts.empty()) {
        r.conflicts = result->conflicts;
        r.conflicting_commit = short_commit(c.id) + " " + first_line(c.message);
        return std::nullopt;
    }
    return result->tree;
}

// One commit-tree per commit, signed as the person's configuration asks.
std::expected<Replay, PullError> replay_signed(Session& s, const std::string& up,
                                               const std::vector<OwnCommit>& commits, PullReport& report) {
    const auto limit = s.options().command_limit;
    Replay r;
    std::string parent = up;
    auto parent_tree = s.git({"rev-parse", up + "^{tree}"}, limit);
    if (!parent_tree) return failed(s, std::move(parent_tree.error()), report);
    std::string tree_before = *parent_tree;
    for (std::size_t i = 1; i < commits.size(); ++i) {
        const OwnCommit& c = commits[i];
        auto tree = merged_tree(s, up, c, r, report);
        if (!tree) return std::unexpected(std::move(tree.error()));
        if (!*tree) return r;
        // A change origin already has leaves nothing to replay, as git
        // rebase drops it; a commit that was empty from the start stays.
        const bool was_empty = c.tree == commits[i - 1].tree;
        if (**tree == tree_before && !was_empty) continue;
        std::vector<std::string> args;
        if (!c.encoding.empty()) args = {"-c", "i18n.commitEncoding=" + c.encoding};
        args.insert(args.end(), {"commit-tree", **tree, "-p", parent, "-S"});
        const GitEnvironment env{{"GIT_AUTHOR_NAME", c.author_name},
                                 {"GIT_AUTHOR_EMAIL", c.author_email},
                                 {"GIT_AUTHOR_DATE", c.author_date}};
        auto made = must(s.output(std::move(args), limit, c.message, env));
        if (!made) return failed(s, std::move(made.error()), report);
        parent = first_line(made->out);
        tree_before = **tree;
        ++r.replayed;
    }
    r.tip = parent;
    return r;
}

// One change of a commit to one path, as git diff-tree -r writes it.
struct PathChange {
    std::string mode;  // "000000" when the path went
    std::string blob;
    char status = 'M';
    std::string path;
};

// "git diff-tree -r -z --no-renames [--stdin]": each commit's id (with
// --stdin), then ":<old mode> <new mode> <old> <new> <status>" and the path.
std::vector<std::pair<std::string, std::vector<PathChange>>> parse_diff_tree(std::string_view text,
                                                                             bool with_ids) {
    std::vector<std::pair<std::string, std::vector<PathChange>>> out;
    if (!with_ids) out.emplace_back();
    while (!text.empty()) {
        const std::string_view token = take_field(text, '\0');
        if (token.empty()) continue;
        if (token.front() != ':') {
            out.emplace_back(std::string(token), std::vector<PathChange>{});
            continue;
        }
        const auto fields = split_nonempty(token.substr(1), ' ');
        const std::string_view path = take_field(text, '\0');
        if (fields.size() < 5 || out.empty()) continue;
        out.back().second.push_back({fields[1], fields[3], fields[4].front(), std::string(path)});
    }
    return out;
}

// A path as fast-import reads it: always quoted, C-style.
std::string quoted_path(std::string_view path) {
    std::string q = "\"";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            q += '\\';
            q += ch;
        } else if (ch == '\n') {
            q += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7)), '\0'};
            q += octal;
        } else {
            q += ch;
        }
    }
    return q + "\"";
}

// As few gits as the commits allow, whatever their number: one diff-tree
// for all of them, a merge-tree only for a commit that changes a path
// origin changed too, and one fast-import that writes every commit. Where a
// commit touches none of origin's paths, its rebased tree is the previous
// rebased tree with its own changes: exactly what merge-tree would give.
// Where origin removed or renamed a path, merge-tree's rename detection
// could place a new file elsewhere, so every commit is merged then.
std::expected<Replay, PullError> replay_batched(Session& s, const std::string& up,
                                                const std::vector<OwnCommit>& commits, PullReport& report) {
    const auto limit = s.options().command_limit;
    Replay r;
    auto committer = s.git({"var", "GIT_COMMITTER_IDENT"}, limit);
    if (!committer) return failed(s, std::move(committer.error()), report);
    auto theirs = must(s.output({"diff-tree", "-r", "-z", "--no-renames", commits.front().id, up}, limit));
    if (!theirs) return failed(s, std::move(theirs.error()), report);
    std::vector<std::string> origin_paths;
    bool origin_removed = false;
    const auto origin_changes = parse_diff_tree(theirs->out, false);
    for (const auto& change : origin_changes.front().second) {
        origin_paths.push_back(change.path);
        origin_removed = origin_removed || change.status == 'D';
    }
    std::sort(origin_paths.begin(), origin_paths.end());
    std::string ids;
    for (std::size_t i = 1; i < commits.size(); ++i) ids += commits[i].id + "\n";
    auto ours = must(s.output({"diff-tree", "-r", "-z", "--no-renames", "--stdin"}, limit, ids));
    if (!ours) return failed(s, std::move(ours.error()), report);
    auto changes = parse_diff_tree(ours->out, true);

    std::string stream;
    std::string from = up;
    std::optional<std::string> tree_before = std::nullopt;  // known only after a merge
    std::size_t mark = 0;
    for (std::size_t i = 1; i < commits.size(); ++i) {
        const OwnCommit& c = commits[i];
        const auto at = std::find_if(changes.begin(), changes.end(), [&](const auto& e) { return e.first == c.id; });
        const std::vector<PathChange> none;
        const auto& own = at == changes.end() ? none : at->second;
        const bool touches = origin_removed || std::any_of(own.begin(), own.end(), [&](const PathChange& ch) {
                                 return std::binary_search(origin_paths.begin(), origin_paths.end(), ch.path);
                             });
        std::string body;
        if (touches) {
            auto tree = merged_tree(s, up, c, r, report);
            if (!tree) return std::unexpected(std::move(tree.error()));
            if (!*tree) return r;
            if (!tree_before) {
                // The tree the previous commit ended on, to tell a change
                // origin already has.
                Replay ignored;
                auto before = i == 1 ? s.git({"rev-parse", up + "^{tree}"}, limit).value_or("")
                                     : merged_tree(s, up, commits[i - 1], ignored, report).value_or(std::nullopt).value_or("");
                tree_before = before;
            }
            const bool was_empty = c.tree == commits[i - 1].tree;
            const bool became_empty = **tree == *tree_before && !was_empty;
            tree_before = **tree;
            if (became_empty) continue;
            body = "M 040000 " + **tree + " \"\"\n";
        } else {
            tree_before.reset();
            for (const auto& ch : own)
                body += ch.status == 'D' ? "D " + quoted_path(ch.path) + "\n"
                                         : "M " + ch.mode + " " + ch.blob + " " + quoted_path(ch.path) + "\n";
        }
        stream += "commit refs/kiv/replay\nmark :" + std::to_string(++mark) + "\n";
        stream += "author " + c.author_name + " <" + c.author_email + "> " + c.author_date.substr(1) + "\n";
        stream += "committer " + *committer + "\n";
        if (!c.encoding.empty()) stream += "encoding " + c.encoding + "\n";
        stream += "data " + std::to_string(c.message.size()) + "\n" + c.message + "\n";
        stream += "from " + from + "\n" + body + "\n";
        from = ":" + std::to_string(mark);
        ++r.replayed;
    }
    if (mark == 0) {
        r.tip = up;
        return r;
    }
    // The ref fast-import needs goes again in the same stream.
    stream += "reset refs/kiv/replay\nfrom 0000000000000000000000000000000000000000\n\ndone\n";
    const auto marks_file = s.own_file("kiv-replay-marks");
    // Only a folder with something in it can stand in the name's way.
    if (!marks_file) return failed(s, GitRunError{GitRunError::Io{std::make_error_code(std::errc::is_a_directory)}}, report);
    auto imported = must(s.output({"fast-import", "--quiet", "--done", "--force",
                                   "--export-marks=" + path_text(*marks_file)},
                                  limit, stream));
    const std::string marks = read_own_file(*marks_file).value_or("");
    std::error_code ec;
    fs::remove(*marks_file, ec);
    if (!imported) return failed(s, std::move(imported.error()), report);
    const std::string last = ":" + std::to_string(mark) + " ";
    for (const auto& line : split_nonempty(marks, '\n'))
        if (line.starts_with(last)) r.tip = line.substr(last.size());
    if (!r.tip)
        return failed(s, GitRunError{GitRunError::Nonzero{"fatal: fast-import named no commit\n", 128, 0}}, report);
    return r;
}

// Replays the branch's own commits (old ^up, oldest first) onto `up`. For a
// single line of commits whose first parent origin's branch holds, the merge
// base of `up` and each commit is that parent, so merge-tree of `up` and the
// commit is the commit's tree rebased: the same tree git rebase gives, with
// a conflicting hunk a conflict and never a silent pick of one side.
std::expected<Replay, PullError> replay(Session& s, const std::string& old, const std::string& up,
                                        PullReport& report) {
    const auto limit = s.options().command_limit;
    auto listed = s.git({"rev-list", "--reverse", "--topo-order", "--parents", old, "^" + up}, limit);
    if (!listed) return failed(s, std::move(listed.error()), report);
    Replay r;
    std::vector<std::string> ids;
    std::string first_parent;
    for (const auto& line : split_nonempty(*listed, '\n')) {
        const auto fields = split_nonempty(line, ' ');
        const std::string expected_parent = ids.empty() ? std::string() : ids.back();
        if (fields.size() != 2 || (!ids.empty() && fields[1] != expected_parent)) {
            r.not_linear = true;
            return r;
        }
        if (ids.empty()) first_parent = fields[1];
        ids.push_back(fields[0]);
    }
    if (ids.empty()) return r;

    std::vector<std::string> names{first_parent};
    names.insert(names.end(), ids.begin(), ids.end());
    auto objects = read_objects(s, names);
    if (!objects) return failed(s, std::move(objects.error()), report);
    std::vector<OwnCommit> commits;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto parsed = (*objects)[i] ? parse_commit(names[i], *(*objects)[i]) : std::nullopt;
        if (!parsed) return failed(s, GitRunError{GitRunError::Nonzero{"fatal: cannot read commit " + names[i] + "\n", 128, 0}}, report);
        commits.push_back(*parsed);
    }

    // A person who signs their commits gets the replays signed too, one
    // commit-tree each; fast-import cannot sign.
    const auto sign = s.output({"config", "--type=bool", "--get", "commit.gpgSign"}, limit);
    const bool signing = sign && sign->exit_code == 0 && sign->out.starts_with("true");
    if (signing) return replay_signed(s, up, commits, report);
    return replay_batched(s, up, commits, report);
}

// What the person changed: tracked files changed in the index or on disk,
// and untracked files, kiv's own left out. No optional lock is taken, so a
// git of the person's is never kept from its index.
std::expected<std::vector<std::string>, GitRunError> person_changes(Session& s) {
    std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                  "--untracked-files=all"};
    if (const auto& own = s.own_files_exclusion()) args.insert(args.end(), {"--", ".", *own});
    auto out = must(s.output(std::move(args), s.options().command_limit));
    if (!out) return std::unexpected(std::move(out.error()));
    return status_paths(out->out);
}

// Whether the person's saves to `files` are done, by the one rule: each
// file's time, or for a time ahead of the clock when the pulls of this
// caller first saw the file so. A file that is gone waits for nothing here.
Settled saves_settled(const Session& s, const std::vector<std::string>& files) {
    const auto now = file_system_now(s.dirs()->git_dir);
    SettleMemory once;
    SettleMemory& memory = s.options().settle_memory ? *s.options().settle_memory : once;
    const auto quiet = std::chrono::duration_cast<Clock::duration>(s.options().settle);
    Settled all;
    for (const auto& f : files) {
        const fs::path p = s.worktree() / path_from_text(f);
        std::error_code ec;
        const auto when = fs::last_write_time(p, ec);
        if (ec) continue;
        const auto size = fs::file_size(p, ec);
        const FileStamp stamp{true, ec ? 0 : static_cast<std::uint64_t>(size),
                              std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(when))};
        const Settled one = settle_state(stamp.written, memory.seen(f, stamp, now), now, quiet);
        if (!one.settled && (all.settled || one.until > all.until)) all = one;
    }
    return all;
}

// A scratch file in the git directory, removed with the scope. One that
// cannot be written leaves no path, and git then fails to read it: the
// merge is a conflict, never a merge with a file planted under our name.
class Scratch {
public:
    Scratch(const Session& s, std::string_view name, std::string_view content) {
        if (const auto own = s.own_file(name); own && write_own_file(*own, content)) path_ = *own;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] std::string text() const { return path_text(path_); }

private:
    fs::path path_;
};

struct FileMerge {
    std::string content;
    /// git merge-file's count of conflicts; negative when it could not merge.
    int conflicts = 0;
};

// The person's version and origin's merged over the common one, as git
// merge-file does it; conflict markers name both sides.
std::expected<FileMerge, GitRunError> merge_file(Session& s, const std::string& branch,
                                                 std::string_view yours, std::string_view base,
                                                 std::string_view theirs) {
    const Scratch y(s, "kiv-merge-yours", yours), b(s, "kiv-merge-base", base), t(s, "kiv-merge-origin", theirs);
    auto out = s.output({"merge-file", "-p", "-L", "your changes", "-L", "before", "-L", "origin/" + branch,
                         y.text(), b.text(), t.text()},
                        s.options().command_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    // merge-file counts conflicts in its exit code, up to 127; it says 255
    // (-1) when it cannot merge at all (a binary file).
    const int code = out->exit_code;
    return FileMerge{std::move(out->out), code >= 0 && code < 128 ? code : -1};
}

struct Versions {
    std::optional<std::string> yours, base, theirs;
    /// A link on some side: its text is where it leads, not lines to merge.
    bool link = false;
};

constexpr std::string_view link_mode = "120000";

// The paths among `files` that are a symbolic link in the tree of `rev`;
// nothing when git cannot list it (an entry without untracked files).
std::vector<std::string> links_in(Session& s, const std::string& rev, const std::vector<std::string>& files) {
    std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", rev, "--"};
    args.insert(args.end(), files.begin(), files.end());
    auto out = s.output(std::move(args), s.options().command_limit);
    std::vector<std::string> links;
    if (!out || out->exit_code != 0) return links;
    for (const auto& entry : split_nonempty(out->out, '\0')) {
        const std::size_t tab = entry.find('\t');
        if (tab != std::string::npos && entry.starts_with(link_mode)) links.push_back(entry.substr(tab + 1));
    }
    return links;
}

// The three versions of each file; `yours_from` names where the person's are
// (the worktree, or the stash entry that set them aside). The person's
// version in the worktree is read at its own path, never through a link.
std::expected<std::vector<Versions>, GitRunError> versions_of(Session& s, const std::vector<std::string>& files,
                                                              const std::string& old, const std::string& target,
                                                              const std::optional<std::string>& entry) {
    std::vector<std::string> names;
    for (const auto& f : files) {
        names.push_back(old + ":" + f);
        names.push_back(target + ":" + f);
        if (entry) {
            names.push_back(*entry + ":" + f);
            names.push_back(*entry + "^3:" + f);
        }
    }
    auto objects = read_objects(s, names);
    if (!objects) return std::unexpected(std::move(objects.error()));
    std::vector<std::string> links;
    for (const auto& rev : entry ? std::vector<std::string>{old, target, *entry, *entry + "^3"}
                                 : std::vector<std::string>{old, target}) {
        auto more = links_in(s, rev, files);
        links.insert(links.end(), more.begin(), more.end());
    }
    std::vector<Versions> out;
    const std::size_t per = entry ? 4 : 2;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Versions v{std::nullopt, (*objects)[i * per], (*objects)[i * per + 1]};
        v.link = std::find(links.begin(), links.end(), files[i]) != links.end() ||
                 worktree_entry(s.worktree(), files[i]) == WorktreeEntry::Link;
        if (entry) {
            v.yours = (*objects)[i * per + 2] ? (*objects)[i * per + 2] : (*objects)[i * per + 3];
        } else if (!v.link) {
            v.yours = read_worktree_file(s.worktree(), files[i]);
        }
        out.push_back(std::move(v));
    }
    return out;
}

bool has_newline(const std::vector<std::string>& files) {
    return std::any_of(files.begin(), files.end(), [](const std::string& f) { return f.find('\n') != std::string::npos; });
}

struct MergeTrial {
    bool clean = true;
    /// Files that are a link on some side, which are never merged.
    std::vector<std::string> linked;
};

// A trial of the merge that only reads: clean when every file merges clean.
std::expected<MergeTrial, GitRunError> merges_clean(Session& s, const std::string& branch,
                                                    const std::vector<std::string>& files, const std::string& old,
                                                    const std::string& target) {
    if (has_newline(files)) return MergeTrial{false, {}};
    auto versions = versions_of(s, files, old, target, std::nullopt);
    if (!versions) return std::unexpected(std::move(versions.error()));
    MergeTrial trial;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& v = (*versions)[i];
        if (v.link) trial.linked.push_back(files[i]);
        if (v.link || !v.yours || !v.theirs) {
            trial.clean = false;
            continue;
        }
        auto merged = merge_file(s, branch, *v.yours, v.base.value_or(""), *v.theirs);
        if (!merged) return std::unexpected(std::move(merged.error()));
        if (merged->conflicts != 0) trial.clean = false;
    }
    return trial;
}

bool drop_entry(Session& s, const std::string& id) {
    return drop_stash_entry([&s](std::vector<std::string> args) { return s.git(std::move(args), s.options().command_limit); },
                            id);
}

// Puts a set-aside entry back where nothing was updated after all.
void put_back(Session& s, PullReport& report) {
    if (!report.stashed) return;
    if (s.git({"stash", "apply", "-q", "--index", *report.stashed}, s.options().command_limit) &&
        drop_entry(s, *report.stashed)) {
        report.stashed.reset();
        report.stashed_as.reset();
    }
}

// The person's set-aside files back on top of what arrived: merged where
// both changed them, conflict markers where both changed the same lines,
// their version kept where origin deleted the file. The entry goes only
// when every file came back whole.
void merge_back(Session& s, const std::string& branch, const std::vector<std::string>& files,
                const std::string& old, const std::string& target, PullReport& report) {
    const std::string& id = *report.stashed;
    report.merged_back = true;
    auto versions = versions_of(s, files, old, target, id);
    if (!versions) {
        report.left_in_stash = files;
        return;
    }
    std::vector<std::string> left;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto& v = (*versions)[i];
        if (v.link) {
            // Where a link stands on any side, origin's version is what git
            // checked out, and the person's stays whole in the entry.
            report.linked.push_back(f);
            left.push_back(f);
            continue;
        }
        if (!v.yours) {
            // Deleted here, changed there: origin's lines stay, the deletion waits.
            left.push_back(f);
            continue;
        }
        if (!v.theirs) {
            if (write_worktree_file(s.worktree(), f, *v.yours)) report.kept_yours.push_back(f);
            else left.push_back(f);
            continue;
        }
        auto merged = merge_file(s, branch, *v.yours, v.base.value_or(""), *v.theirs);
        if (!merged || merged->conflicts < 0 || !write_worktree_file(s.worktree(), f, merged->content)) {
            left.push_back(f);
            continue;
        }
        if (merged->conflicts == 0) {
            report.merged.push_back(f);
        } else {
            report.conflicted.push_back(f);
            left.push_back(f);
        }
    }
    if (left.empty() && drop_entry(s, id)) {
        report.restored = true;
        return;
    }
    report.left_in_stash = std::move(left);
}

bool still_at(const Session& s, const Head& head, const std::string& old) {
    const auto now = read_head(*s.dirs());
    return now && now->ref == head.ref && now->commit == old;
}

}  // namespace

// The hooks and filters that run while files are checked out, for a person
// to look at when that runs out of time.
std::string checkout_helpers(Session& s) {
    std::vector<std::string> named;
    if (auto filters = s.git({"config", "--get-regexp", "^filter\\..*\\.(smudge|process)$"}, s.options().command_limit))
        for (const auto& line : split_nonempty(*filters, '\n')) {
            const std::string key = line.substr(0, line.find(' '));
            named.push_back("the filter " + shown_name(key.substr(7, key.rfind('.') - 7)));
        }
    if (auto hooks = s.git({"rev-parse", "--git-path", "hooks"}, s.options().command_limit)) {
        fs::path dir = path_from_text(*hooks);
        if (dir.is_relative()) dir = s.worktree() / dir;
        for (const char* hook : {"post-checkout", "pre-rebase", "post-rewrite", "reference-transaction"}) {
            std::error_code ec;
            if (fs::is_regular_file(dir / hook, ec)) named.push_back("the " + std::string(hook) + " hook");
        }
    }
    std::string text;
    for (std::size_t i = 0; i < named.size(); ++i)
        text += (i == 0 ? "" : i + 1 == named.size() ? " or " : ", ") + named[i];
    return text;
}

namespace {

std::unexpected<PullError> timed_out(Session& s, GitRunError error, const GrowingLimit& grown,
                                     std::chrono::nanoseconds used, PullReport& report) {
    auto failure = git_failed(s, std::move(error), PullStep::Rebase, report);
    failure.error().limit = used;
    failure.error().next_limit = grown.ran_out(used);
    if (const auto helpers = checkout_helpers(s); !helpers.empty())
        failure.error().message = helpers + " ran while files were checked out";
    return recorded(s, std::move(failure));
}

// The path that git refused to check out ("error: invalid path '...'"):
// one origin may hold but no worktree may, such as a ".git" inside a
// folder, or on Windows a name the system reserves.
std::optional<std::string> refused_path(const GitRunError& error) {
    const auto* nonzero = std::get_if<GitRunError::Nonzero>(&error.kind);
    if (nonzero == nullptr) return std::nullopt;
    constexpr std::string_view said = "error: invalid path '";
    const std::size_t at = nonzero->stderr_text.find(said);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + said.size();
    const std::size_t end = nonzero->stderr_text.find("'\n", from);
    if (end == std::string::npos) return std::nullopt;
    return nonzero->stderr_text.substr(from, end - from);
}

std::expected<bool, PullError> set_aside(Session& s, const std::vector<std::string>& files,
                                         PullReport& report) {
    const auto before = stash_top(*s.dirs());
    std::string input;
    for (const auto& f : files) input += f + '\0';
    auto stashed = must(s.output({"--literal-pathspecs", "stash", "push", "--include-untracked", "-m",
                                  std::string(set_aside_arrived_message), "--pathspec-from-file=-",
                                  "--pathspec-file-nul"},
                                 s.options().command_limit, input));
    if (!stashed) {
        if (is_identity_error(stashed.error())) return failed(s, std::move(stashed.error()), report, PullStep::Stash);
        auto failure = git_failed(s, std::move(stashed.error()), PullStep::Stash, report);
        failure.error().message = "kiv could not set aside your changes to " + shown_names(files) +
                                  ", which also arrived; nothing was pulled";
        return recorded(s, std::move(failure));
    }
    report.stashed = new_stash_entry(s, before);
    if (report.stashed) report.stashed_as = "stash@{0}";
    return report.stashed.has_value();
}

// Moves the branch from `old` to `target` and brings the index and worktree
// along, path by path. False when someone moved the branch meanwhile: what
// they did stays, and the caller looks again.
std::expected<bool, PullError> move_to(Session& s, const std::string& branch, const Head& head,
                                       const std::string& old, const std::string& target,
                                       PullReport& report) {
    const auto limit = s.options().command_limit;

    const GrowingLimit update_limit(s, update_limit_name, limit, s.options().max_fetch_limit);
    const auto update = [&]() { return s.git({"read-tree", "-m", "-u", old, target}, update_limit.current()); };
    if (!still_at(s, head, old)) return false;
    auto updated = update();
    std::vector<std::string> overlap;
    if (!updated) {
        if (std::holds_alternative<GitRunError::Timeout>(updated.error().kind))
            return timed_out(s, std::move(updated.error()), update_limit, update_limit.current(), report);
        // git read-tree writes nothing when a path it must update holds
        // changes of the person's: find which.
        auto arrived_names = must(s.output({"diff-tree", "-r", "-z", "--name-only", "--no-renames", old, target}, limit));
        if (!arrived_names) return failed(s, std::move(arrived_names.error()), report);
        auto arrived = split_nonempty(arrived_names->out, '\0');
        std::sort(arrived.begin(), arrived.end());
        auto changed = person_changes(s);
        if (!changed) return failed(s, std::move(changed.error()), report);
        for (const auto& f : *changed)
            if (std::binary_search(arrived.begin(), arrived.end(), f)) overlap.push_back(f);
        if (overlap.empty()) {
            if (auto refused = refused_path(updated.error())) {
                auto failure = git_failed(s, std::move(updated.error()), PullStep::Rebase, report);
                failure.error().message = "origin/" + branch + " holds " + shown_name(*refused) +
                                          ", a path git refuses to write into a worktree; nothing was pulled";
                return recorded(s, std::move(failure));
            }
            return failed(s, std::move(updated.error()), report);
        }

        const auto policy = s.options().changed_arrived;
        // When a save is under way, the time it counts as made: the quiet
        // period runs from there.
        const auto settling = [&]() -> std::optional<Clock::time_point> {
            const Settled saves = saves_settled(s, overlap);
            if (saves.settled) return std::nullopt;
            return saves.until - std::chrono::duration_cast<Clock::duration>(s.options().settle);
        };
        PullError waiting{Kind::WaitingForEdits, PullStep::Rebase, std::nullopt, {}, report};
        waiting.conflicts = overlap;
        if (policy == PullOptions::ChangedArrived::Wait || (waiting.edited_at = settling())) {
            waiting.message = "your changes to " + shown_names(overlap) + " are not committed, and " +
                              (overlap.size() == 1 ? "that file" : "those files") + " also changed on origin";
            return std::unexpected(std::move(waiting));
        }
        if (policy == PullOptions::ChangedArrived::MergeWhenClean) {
            auto clean = merges_clean(s, branch, overlap, old, target);
            if (!clean) return failed(s, std::move(clean.error()), report);
            if (!clean->linked.empty()) {
                waiting.message = shown_names(clean->linked) + (clean->linked.size() == 1 ? " is" : " are") +
                                  " a link on your side or origin's, and kiv merges no links: your changes"
                                  " stay as they are until you commit them or run 'kiv pull'";
                return std::unexpected(std::move(waiting));
            }
            if (!clean->clean) {
                waiting.message = "your uncommitted changes to " + shown_names(overlap) +
                                  " and origin's touch the same lines";
                return std::unexpected(std::move(waiting));
            }
        }
        // Looked at once more just before anything is written: a save that
        // began meanwhile is left to finish.
        if ((waiting.edited_at = settling())) {
            waiting.message = "your changes to " + shown_names(overlap) + " are still being saved";
            return std::unexpected(std::move(waiting));
        }
        if (!still_at(s, head, old)) return false;
        auto aside = set_aside(s, overlap, report);
        if (!aside) return std::unexpected(std::move(aside.error()));
        updated = update();
        if (!updated) {
            put_back(s, report);
            if (std::holds_alternative<GitRunError::Timeout>(updated.error().kind))
                return timed_out(s, std::move(updated.error()), update_limit, update_limit.current(), report);
            return failed(s, std::move(updated.error()), report);
        }
    }
    update_limit.succeeded();
    // HEAD must still name the branch at the old tip, and the branch moves
    // only from there: a commit, reset or switch of the person's since then
    // wins, and the worktree goes back to what HEAD names now.
    const std::string message = "kiv: pull from origin/" + branch;
    const auto moved = still_at(s, head, old) &&
                       (head.ref.empty()
                            ? s.git({"update-ref", "--no-deref", "-m", message, "HEAD", target, old}, limit)
                            : s.git({"update-ref", "-m", message, head.ref, target, old}, limit))
                           .has_value();
    if (!moved) {
        const auto now = read_head(*s.dirs());
        (void)s.git({"read-tree", "-m", "-u", target, now && !now->commit.empty() ? now->commit : old},
                    update_limit.current());
        put_back(s, report);
        // An entry that could not go back stays named, not swept up by
        // the next look.
        if (report.stashed)
            return refuse(Kind::BranchMoved, PullStep::Rebase,
                          "the branch in " + shown(s) + " moved while kiv pulled; what you did stays,"
                          " and nothing was pulled",
                          report);
        return false;
    }
    if (report.stashed && !overlap.empty()) merge_back(s, branch, overlap, old, target, report);
    return true;
}

}  // namespace

std::optional<OwnCommit> parse_commit(std::string_view id, std::string_view raw) {
    OwnCommit c;
    c.id = std::string(id);
    bool author = false;
    while (!raw.empty()) {
        const std::size_t eol = std::min(raw.find('\n'), raw.size());
        const std::string_view line = raw.substr(0, eol);
        raw.remove_prefix(std::min(eol + 1, raw.size()));
        if (line.empty()) break;  // the message follows
        if (line.starts_with("tree ")) c.tree = std::string(line.substr(5));
        if (line.starts_with("encoding ")) c.encoding = std::string(line.substr(9));
        if (line.starts_with("author ")) {
            const std::string_view a = line.substr(7);
            const std::size_t lt = a.find(" <");
            const std::size_t gt = a.rfind("> ");
            if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) return std::nullopt;
            c.author_name = std::string(a.substr(0, lt));
            c.author_email = std::string(a.substr(lt + 2, gt - lt - 2));
            c.author_date = "@" + std::string(a.substr(gt + 2));
            author = true;
        }
    }
    if (c.tree.empty() || !author) return std::nullopt;
    c.message = std::string(raw);
    return c;
}

std::optional<MergedTree> parse_merge_tree(std::string_view out, int exit_code) {
    if (exit_code != 0 && exit_code != 1) return std::nullopt;
    auto lines = split_nonempty(out, '\n');
    if (lines.empty()) return std::nullopt;
    MergedTree m{lines.front(), {}};
    if (exit_code == 1) {
        m.conflicts.assign(lines.begin() + 1, lines.end());
        if (m.conflicts.empty()) m.conflicts.emplace_back();  // a conflict with no file named
    }
    return m;
}

std::vector<std::string> status_paths(std::string_view text) {
    std::vector<std::string> paths;
    for (auto& entry : parse_porcelain_v2(text)) {
        paths.push_back(std::move(entry.path));
        // A rename's old path: the person changed it too.
        if (!entry.original_path.empty()) paths.push_back(std::move(entry.original_path));
    }
    return paths;
}

std::optional<PullError> commits_still_conflict(const Session& s, const std::string& tip) {
    const auto file = s.own_file(commit_conflict_name);
    if (!file) return std::nullopt;
    std::istringstream in(read_own_file(*file).value_or(""));
    std::string up, head_then, message;
    if (!(in >> up >> head_then)) return std::nullopt;
    in.ignore(1);
    std::getline(in, message);
    const auto head = read_head(*s.dirs());
    if (up == tip && head && head->commit == head_then) {
        // Still the same conflict of commits, not a rebase: the person is
        // told the same words and the same way out as the first time.
        PullError e{Kind::CommitsConflict, PullStep::Look, std::nullopt, message, {}};
        return e;
    }
    std::error_code ec;
    fs::remove(*file, ec);
    return std::nullopt;
}

namespace {

// Whether the branch is shared (its kivPush switch, as git reads a boolean:
// a value git cannot read as one is off, as for the push). Asked only of a
// branch with commits of its own, so a pull with nothing to replay runs no
// git for it.
std::expected<bool, GitRunError> shares(Session& s, const std::string& branch, std::chrono::nanoseconds limit) {
    auto answer = s.output({"config", "--type=bool", "--get", "branch." + branch + ".kivPush"}, limit);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return answer->exit_code == 0 && first_line(answer->out) == "true";
}

}  // namespace

std::expected<AwayOutcome, PullError> update_away(Session& s, const std::string& branch, PullReport& report) {
    const auto limit = s.options().command_limit;
    for (int look = 0; look < max_looks; ++look) {
        const auto head = read_head(*s.dirs());
        if (!head || head->commit.empty()) return AwayOutcome::RebaseInWorktree;
        const std::string& old = head->commit;
        // The fetch just wrote the ref: read from its file, else asked.
        const std::string upstream_ref = "refs/remotes/origin/" + branch;
        std::expected<std::string, GitRunError> up = std::unexpected(GitRunError{});
        if (const auto read = read_ref(*s.dirs(), upstream_ref)) up = *read;
        else up = s.git({"rev-parse", "--verify", "-q", upstream_ref + "^{commit}"}, limit);
        if (!up) return failed(s, std::move(up.error()), report);
        if (*up == old) {
            s.record(std::string());
            return AwayOutcome::Done;
        }
        // One question settles it: HEAD holds origin's tip (base = tip), is
        // behind it (base = HEAD), or both have commits of their own.
        // No common commit at all (exit 1) is a history the replay refuses.
        auto answer = s.output({"merge-base", old, *up}, limit);
        if (answer && answer->exit_code > 1)
            answer = std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(answer->err), answer->exit_code, 0}});
        if (!answer) return failed(s, std::move(answer.error()), report);
        const std::string base = first_line(answer->out);
        if (base == *up) {
            s.record(std::string());
            return AwayOutcome::Done;
        }
        std::string target = *up;
        const auto shared = base != old ? shares(s, branch, limit) : false;
        if (!shared) return failed(s, std::move(shared.error()), report);
        if (*shared) {
            // A commit of the branch's own that another remote-tracking
            // branch holds was published: it is not rewritten.
            const auto own = s.git({"rev-list", "--count", old, "--not", *up}, limit);
            if (!own) return failed(s, std::move(own.error()), report);
            const auto unpublished = s.git({"rev-list", "--count", old, "--not", *up, "--remotes"}, limit);
            if (!unpublished) return failed(s, std::move(unpublished.error()), report);
            if (first_line(*own) != first_line(*unpublished)) {
                PullError e{Kind::CommitsConflict, PullStep::Rebase, std::nullopt, {}, report};
                e.message = "commits of yours on " + shown_name(branch) + " are already on another" +
                            " remote-tracking branch, and kiv does not rewrite what was published: merge origin/" +
                            branch + " yourself";
                if (const auto mark = s.own_file(commit_conflict_name))
                    (void)write_own_file(*mark, *up + ' ' + old + ' ' + e.message + '\n');
                return std::unexpected(std::move(e));
            }
        }
        if (base != old) {
            auto replayed = replay(s, old, *up, report);
            if (!replayed) return std::unexpected(std::move(replayed.error()));
            if (!replayed->tip) {
                if (s.options().rebase_on_conflict) return AwayOutcome::RebaseInWorktree;
                PullError e{Kind::CommitsConflict, PullStep::Rebase, std::nullopt, {}, report};
                e.conflicts = replayed->conflicts;
                e.message = replayed->not_linear
                                ? "your branch holds merge commits, which kiv replays only with 'kiv pull'"
                                : "your commit " + shown_name(replayed->conflicting_commit) +
                                      " and origin/" + branch + " change the same lines" +
                                      (replayed->conflicts.empty() || replayed->conflicts.front().empty()
                                           ? std::string()
                                           : " in " + shown_names(replayed->conflicts));
                // Said once: the watch waits until origin's tip or HEAD moves.
                if (const auto mark = s.own_file(commit_conflict_name))
                    (void)write_own_file(*mark, *up + ' ' + old + ' ' + e.message + '\n');
                return std::unexpected(std::move(e));
            }
            target = *replayed->tip;
            report.replayed = replayed->replayed;
        }
        auto moved = move_to(s, branch, *head, old, target, report);
        if (!moved) return std::unexpected(std::move(moved.error()));
        if (*moved) {
            report.fast_forwarded = target == *up;
            // The next idle look then knows without asking git.
            if (const auto holds = s.own_file(holds_name); holds && target != *up)
                (void)write_own_file(*holds, target + ' ' + *up + '\n');
            s.record(std::string());
            return AwayOutcome::Done;
        }
    }
    return refuse(Kind::BranchMoved, PullStep::Rebase,
                  "the branch in " + shown(s) + " kept moving while kiv pulled; what you did stays, and"
                  " nothing was pulled",
                  report);
}

}  // namespace kiv::detail
