#include "sync/engine/both_added_merge.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "sync/engine/update_support.hpp"
#include "sync/repo/own_file.hpp"
#include "text/path_text.hpp"

namespace kiv::detail {

namespace fs = std::filesystem;

namespace {

// A scratch file of ours in the git directory, removed with the scope. One
// that cannot be written leaves no path, and git then fails to read it: no
// merge, rather than a merge of a file planted under our name.
class Scratch {
public:
    Scratch(const Session& s, std::string_view name, std::string_view content) {
        if (const auto own = s.own_file(name); own && write_own_file(*own, content)) path_ = *own;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] std::string text() const { return path_text(path_); }

private:
    fs::path path_;
};

// git's union merge with origin as the current side, so origin's lines come
// first, as where each side only added lines.
std::expected<std::optional<BothKept>, GitRunError> union_merge(Session& s, std::string_view base,
                                                                 std::string_view ours, std::string_view theirs) {
    const Scratch t(s, "kiv-union-origin", theirs), b(s, "kiv-union-base", base), o(s, "kiv-union-ours", ours);
    auto out = s.output({"merge-file", "-p", "--union", t.text(), b.text(), o.text()}, s.options().command_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    // Anything but 0 is a file git would not merge (binary, or a scratch
    // file that could not be written).
    if (out->exit_code != 0) return std::nullopt;
    return BothKept{std::move(out->out), KeptBy::Union};
}

constexpr std::string_view kept_index_name = "kiv-kept-index";

// The mode of each of `paths` in the tree of `rev`, in the order given;
// empty where the tree holds no such path.
std::expected<std::vector<std::string>, GitRunError> modes_in(Session& s, const std::string& rev,
                                                              const std::vector<std::string>& paths) {
    std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", "--full-tree", rev, "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto out = must(s.output(std::move(args), s.options().command_limit));
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::string> modes(paths.size());
    std::string_view rest = out->out;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t tab = entry.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view path = entry.substr(tab + 1);
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (paths[i] == path) modes[i] = std::string(entry.substr(0, entry.find(' ')));
    }
    return modes;
}

bool is_file_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

}  // namespace

std::expected<MergeAttribute, GitRunError> merge_attribute_of(Session& s, std::string_view path) {
    auto out = s.output({"check-attr", "-z", "merge", "--", std::string(path)}, s.options().command_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    auto checked = must(std::move(out));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return parse_merge_attribute(checked->out);
}

std::expected<std::optional<BothKept>, GitRunError> keep_both_sides(Session& s, std::string_view path,
                                                                    const std::optional<std::string>& base,
                                                                    std::string_view ours, std::string_view theirs) {
    const auto attribute = merge_attribute_of(s, path);
    if (!attribute) return std::unexpected(attribute.error());
    switch (*attribute) {
        case MergeAttribute::Union:
            return union_merge(s, base.value_or(""), ours, theirs);
        case MergeAttribute::Text:
            if (!base) return std::nullopt;
            if (auto merged = merge_both_added(*base, ours, theirs))
                return BothKept{std::move(*merged), KeptBy::BothAdded};
            return std::nullopt;
        case MergeAttribute::Binary:
        case MergeAttribute::Driver:
            break;
    }
    return std::nullopt;
}

std::expected<std::optional<BothKept>, GitRunError> keep_both_sides_of(Session& s, std::string_view path,
                                                                       const std::string& base,
                                                                       const std::string& ours,
                                                                       const std::string& theirs) {
    auto objects = read_objects(s, {base, ours, theirs});
    if (!objects) return std::unexpected(std::move(objects.error()));
    auto& versions = *objects;
    if (!versions[1] || !versions[2]) return std::nullopt;
    return keep_both_sides(s, path, versions[0], *versions[1], *versions[2]);
}

}  // namespace kiv::detail

namespace kiv::detail {

std::expected<std::optional<KeptTree>, GitRunError> keep_both_in_tree(Session& s, const std::string& base_rev,
                                                                      const std::string& ours_rev,
                                                                      const std::string& theirs_rev,
                                                                      const std::string& merged,
                                                                      const std::vector<std::string>& conflicts) {
    const auto limit = s.options().command_limit;
    if (conflicts.empty()) return std::nullopt;
    for (const auto& path : conflicts)
        if (path.empty() || path.find('\n') != std::string::npos) return std::nullopt;
    // A link or a folder on any side is never lines to keep; a path new on
    // both sides (no base) is left to keep_both_sides to judge.
    std::vector<std::string> merged_modes;
    for (const std::string* rev : {&ours_rev, &theirs_rev, &base_rev, &merged}) {
        auto modes = modes_in(s, *rev, conflicts);
        if (!modes) return std::unexpected(std::move(modes.error()));
        for (const auto& mode : *modes)
            if (!(is_file_mode(mode) || (rev == &base_rev && mode.empty()))) return std::nullopt;
        if (rev == &merged) merged_modes = std::move(*modes);
    }
    KeptTree out;
    std::string entries;
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        const std::string& path = conflicts[i];
        auto kept = keep_both_sides_of(s, path, base_rev + ":" + path, ours_rev + ":" + path,
                                       theirs_rev + ":" + path);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (!*kept) return std::nullopt;
        // The blob as it is: its lines came from blobs, past any filter.
        auto blob = must(s.output({"hash-object", "-w", "--no-filters", "--stdin"}, limit, (*kept)->text));
        if (!blob) return std::unexpected(std::move(blob.error()));
        const std::string id = blob->out.substr(0, blob->out.find('\n'));
        entries += merged_modes[i] + " " + id + "\t" + path + '\0';
        out.kept.emplace_back(path, (*kept)->by);
    }
    // The merged tree with the kept files in place, through an index of our
    // own: the person's is never read or written.
    const auto index = s.own_file(kept_index_name);
    if (!index || !clear_own_file(*index))
        return std::unexpected(GitRunError{GitRunError::Io{std::make_error_code(std::errc::is_a_directory)}});
    const RemoveOnExit gone(*index);
    const GitEnvironment env{{"GIT_INDEX_FILE", path_text(*index)}};
    auto read = must(s.output({"read-tree", merged}, limit, {}, env));
    if (!read) return std::unexpected(std::move(read.error()));
    auto updated = must(s.output({"update-index", "-z", "--index-info"}, limit, entries, env));
    if (!updated) return std::unexpected(std::move(updated.error()));
    auto written = must(s.output({"write-tree"}, limit, {}, env));
    if (!written) return std::unexpected(std::move(written.error()));
    out.tree = written->out.substr(0, written->out.find('\n'));
    return out;
}

}  // namespace kiv::detail
