#include "sync/engine/replay.hpp"

#include "sync/engine/both_added_merge.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <tuple>
#include <utility>

#include <kiv/sync/share_rules.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/engine/step_support.hpp"
#include "sync/engine/update_support.hpp"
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

std::string first_line(std::string_view text) {
    return std::string(text.substr(0, std::min(text.find('\n'), text.size())));
}

struct Replay {
    std::optional<std::string> tip;
    std::uint64_t replayed = 0;
    /// Why it could not: the commit that conflicts and the files, or the
    /// branch's history is not a single line of its own commits.
    std::vector<std::string> conflicts;
    std::string conflicting_commit;
    /// That commit is kiv's own (a commit of the person's saves).
    bool conflicting_is_kivs = false;
    /// How they collide, in words, where it is more than lines against
    /// lines ("origin/main deletes 'a', which the commit edits"); empty for
    /// lines alone.
    std::string collision;
    bool not_linear = false;
};

// How merging commit `c` onto `up` collides, path by path, from git's own
// messages (merge-tree -z gives each as its paths, its type and its text):
// lines against lines leave `words` empty; any other kind is named, and a
// name git made up for a folder against a file ("a~1234") is replaced in
// `files` by the name both sides hold.
struct Collision {
    std::vector<std::string> files;
    std::string words;
};

std::optional<Collision> collision_of(Session& s, const std::string& up, const OwnCommit& c) {
    auto merged = s.output({"merge-tree", "--write-tree", "-z", "--name-only", up, c.id}, s.options().command_limit);
    if (!merged || merged->exit_code != 1) return std::nullopt;
    // The tree, the conflicted names up to an empty field, then the messages.
    std::vector<std::string> fields;
    for (std::string_view rest = merged->out; !rest.empty();) fields.emplace_back(take_field(rest, '\0'));
    std::size_t at = 1;
    Collision out;
    while (at < fields.size() && !fields[at].empty()) out.files.push_back(fields[at++]);
    ++at;
    const std::string origin = "origin";
    std::vector<std::string> lines, binary, other, parts;
    while (at < fields.size()) {
        std::size_t count = 0;
        for (const char ch : fields[at])
            if (ch >= '0' && ch <= '9') count = count * 10 + static_cast<std::size_t>(ch - '0');
        if (count == 0 || at + count + 2 >= fields.size()) break;
        const std::vector<std::string> paths(fields.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                             fields.begin() + static_cast<std::ptrdiff_t>(at + 1 + count));
        const std::string& type = fields[at + 1 + count];
        const std::string& text = fields[at + 2 + count];
        at += count + 3;
        if (type == "CONFLICT (modify/delete)") {
            parts.push_back(contains(text, "deleted in " + up)
                                ? origin + " deletes " + shown_name(paths.front()) + ", which the commit edits"
                                : "the commit deletes " + shown_name(paths.front()) + ", which " + origin + " edits");
        } else if (type == "CONFLICT (file/directory)" && paths.size() == 2) {
            // One path is the other with git's suffix: the shorter is the name.
            const bool first = paths[0].size() < paths[1].size();
            const std::string& name = first ? paths[0] : paths[1];
            const std::string& made_up = first ? paths[1] : paths[0];
            std::replace(out.files.begin(), out.files.end(), made_up, name);
            // git moves the file out of the folder's way "from" its side.
            parts.push_back(contains(text, "from " + c.id)
                                ? shown_name(name) + " is a file in the commit and a folder on " + origin
                                : shown_name(name) + " is a folder in the commit and a file on " + origin);
        } else if (type == "CONFLICT (binary)") {
            binary.push_back(paths.front());
        } else if (type == "CONFLICT (contents)" || type == "CONFLICT (add/add)") {
            lines.push_back(paths.front());
        } else if (type.starts_with("CONFLICT")) {
            other.push_back(paths.front());
        }
    }
    // A binary file's conflict is also told as one of contents.
    std::erase_if(lines, [&](const std::string& f) { return std::find(binary.begin(), binary.end(), f) != binary.end(); });
    std::sort(out.files.begin(), out.files.end());
    out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
    if (parts.empty() && binary.empty() && other.empty()) return out;
    if (!binary.empty()) parts.push_back("both change " + shown_names(binary) + ", which is not text");
    if (!lines.empty()) parts.push_back("both change the same lines in " + shown_names(lines));
    if (!other.empty()) parts.push_back("both change " + shown_names(other));
    for (const auto& part : parts) out.words += (out.words.empty() ? "" : "; ") + part;
    return out;
}

// The rebased tree of commit `i`: merge-tree of origin's tip and the
// commit, over `base`, where the branch left origin's line. Where the only
// collisions are lines both sides added at the same place (or merge=union
// asks for it), both are kept, origin's first. Sets the conflict into `r`
// when there is one.
std::expected<std::optional<std::string>, PullError> merged_tree(Session& s, const std::string& base,
                                                                 const std::string& up, const OwnCommit& c, Replay& r,
                                                                 PullReport& report) {
    auto merged = s.output({"merge-tree", "--write-tree", "--name-only", "--no-messages", up, c.id},
                           s.options().command_limit);
    if (!merged) return failed(s, std::move(merged.error()), report);
    const auto result = parse_merge_tree(merged->out, merged->exit_code);
    if (!result)
        return failed(s, GitRunError{GitRunError::Nonzero{lossy_utf8(merged->err), merged->exit_code, 0}}, report);
    if (!result->conflicts.empty()) {
        auto kept = keep_both_in_tree(s, base, c.id, up, result->tree, result->conflicts);
        if (!kept) return failed(s, std::move(kept.error()), report);
        if (*kept) {
            for (const auto& [path, by] : (*kept)->kept)
                if (std::find(report.both_kept.begin(), report.both_kept.end(), path) == report.both_kept.end())
                    report.both_kept.push_back(path);
            return std::move((*kept)->tree);
        }
        r.conflicts = result->conflicts;
        if (auto kinds = collision_of(s, up, c)) {
            r.conflicts = std::move(kinds->files);
            r.collision = std::move(kinds->words);
        }
        r.conflicting_commit = short_commit(c.id) + " " + first_line(c.message);
        r.conflicting_is_kivs = is_kivs_commit(c.message);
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
        auto tree = merged_tree(s, commits.front().id, up, c, r, report);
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

// Whether origin changed `path`, or a name that is a folder of it or lies
// in it: a file of one side where the other has a folder is a collision
// too, which only merge-tree tells (a tree written over the other would
// drop the folder, or the file, without a word). `origin_paths` is sorted.
bool touches_origin(const std::vector<std::string>& origin_paths, const std::string& path) {
    if (std::binary_search(origin_paths.begin(), origin_paths.end(), path)) return true;
    const std::string folder = path + "/";
    const auto under = std::lower_bound(origin_paths.begin(), origin_paths.end(), folder);
    if (under != origin_paths.end() && under->starts_with(folder)) return true;
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        if (std::binary_search(origin_paths.begin(), origin_paths.end(), path.substr(0, at))) return true;
    return false;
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
                                 return touches_origin(origin_paths, ch.path);
                             });
        std::string body;
        if (touches) {
            auto tree = merged_tree(s, commits.front().id, up, c, r, report);
            if (!tree) return std::unexpected(std::move(tree.error()));
            if (!*tree) return r;
            if (!tree_before) {
                // The tree the previous commit ended on, to tell a change
                // origin already has.
                Replay ignored;
                auto before = i == 1 ? s.git({"rev-parse", up + "^{tree}"}, limit).value_or("")
                                     : merged_tree(s, commits.front().id, up, commits[i - 1], ignored, report).value_or(std::nullopt).value_or("");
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

// How many commits `old` holds that `up` lacks, when every one of them is
// kiv's own commit of the person's saves; none when any is the person's.
std::expected<std::uint64_t, GitRunError> kivs_only(Session& s, const std::string& old, const std::string& up) {
    auto messages = s.git({"log", "-z", "--format=%B", old, "^" + up}, s.options().command_limit);
    if (!messages) return std::unexpected(std::move(messages.error()));
    std::uint64_t count = 0;
    for (const auto& message : split_nonempty(*messages, '\0')) {
        if (!is_kivs_commit(message)) return 0;
        ++count;
    }
    return count;
}

// The machine a commit came from: the one kiv's trailer names, else the
// commit's author.
std::string machine_of(std::string_view message, std::string_view author) {
    while (!message.empty()) {
        const std::size_t end = std::min(message.find('\n'), message.size());
        std::string_view line = message.substr(0, end);
        message.remove_prefix(std::min(end + 1, message.size()));
        if (!line.starts_with(commit_trailer)) continue;
        line.remove_prefix(commit_trailer.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.empty()) return std::string(line);
    }
    return std::string(author);
}

// The newest commit of `from` ^`base` that changed `path`: its machine and
// its time of day, in this machine's local time.
std::pair<std::string, std::string> last_change(Session& s, const std::string& path, const std::string& from,
                                                const std::string& base) {
    auto out = s.git({"--literal-pathspecs", "log", "-1", "--date=format-local:%H:%M", "--format=%an%x00%cd%x00%B",
                      from, "^" + base, "--", path},
                     s.options().command_limit);
    if (!out) return {};
    const std::string& text = *out;
    const std::size_t a = text.find('\0');
    if (a == std::string::npos) return {};
    const std::size_t b = text.find('\0', a + 1);
    if (b == std::string::npos) return {};
    return {machine_of(std::string_view(text).substr(b + 1), std::string_view(text).substr(0, a)),
            text.substr(a + 1, b - a - 1)};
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
            if (!replayed->tip && !replayed->not_linear && *shared) {
                // kiv's own commits that nobody has yet are no history of the
                // person's: they go back into the files, and the collision is
                // shown there, between the machines, for the person to settle
                // by editing. No git operation is left under way.
                auto kivs = kivs_only(s, old, *up);
                if (!kivs) return failed(s, std::move(kivs.error()), report);
                if (*kivs > 0) {
                    const NameSides names = [&s, &old, &base, &up](const std::string& path) {
                        MachineConflict m;
                        m.path = path;
                        std::tie(m.this_machine, m.this_time) = last_change(s, path, old, base);
                        std::tie(m.other_machine, m.other_time) = last_change(s, path, *up, base);
                        if (m.this_machine.empty()) m.this_machine = "kiv";
                        if (m.other_machine.empty()) m.other_machine = "origin";
                        return m;
                    };
                    auto taken = take_back(s, branch, *head, old, base, *up, names, report);
                    if (!taken) return std::unexpected(std::move(taken.error()));
                    if (!*taken) continue;
                    report.taken_back = *kivs;
                    s.record(std::string());
                    return AwayOutcome::Done;
                }
            }
            if (!replayed->tip) {
                if (s.options().rebase_on_conflict) {
                    // The rebase in the worktree is for the commits found
                    // conflicting, and for nothing else: a branch that moved
                    // since (the person committed again) is looked at anew.
                    const auto now = read_head(*s.dirs());
                    if (!now || now->ref != head->ref || now->commit != old) continue;
                    return AwayOutcome::RebaseInWorktree;
                }
                PullError e{Kind::CommitsConflict, PullStep::Rebase, std::nullopt, {}, report};
                e.conflicts = replayed->conflicts;
                e.message = replayed->not_linear
                                ? "your branch holds merge commits, which kiv replays only with 'kiv pull'"
                                : (replayed->conflicting_is_kivs ? "kiv's commit of your saves "
                                                                  : "your commit ") +
                                      shown_name(replayed->conflicting_commit) + " and origin/" + branch +
                                      (!replayed->collision.empty()
                                           ? " collide: " + replayed->collision
                                           : " change the same lines" +
                                                 (replayed->conflicts.empty() || replayed->conflicts.front().empty()
                                                      ? std::string()
                                                      : " in " + shown_names(replayed->conflicts)));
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
