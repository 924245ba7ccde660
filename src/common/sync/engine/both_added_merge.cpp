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
