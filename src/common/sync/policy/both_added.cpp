#include "sync/policy/both_added.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include <kiv/text/shown.hpp>

namespace kiv::detail {

namespace {

using Lines = std::vector<std::string_view>;

// Each line with its own ending; the last may have none.
Lines lines_of(std::string_view text) {
    Lines lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

bool ended(std::string_view line) { return line.ends_with('\n'); }

// A line without an ending (the last of its text) met again with one: the
// side that added lines after it had to give it one. A line cut after its
// CR only lacks the LF.
bool same_but_ended(std::string_view open, std::string_view line) {
    if (ended(open) || line.size() <= open.size() || !line.starts_with(open)) return false;
    const std::string_view ending = line.substr(open.size());
    return ending == "\n" || (ending == "\r\n" && !open.ends_with('\r'));
}

// The one line two sides hold as `a` and `b`, one maybe without the ending
// the other gave it: the one with it, so no byte of either is lost.
std::optional<std::string_view> one_line(std::string_view a, std::string_view b) {
    if (a == b || same_but_ended(b, a)) return a;
    if (same_but_ended(a, b)) return b;
    return std::nullopt;
}

// As git's buffer_is_binary: a NUL among the first 8000 bytes.
bool looks_binary(std::string_view text) {
    return text.substr(0, std::min<std::size_t>(text.size(), 8000)).find('\0') != std::string_view::npos;
}

// The ending a line that gets one is given: the file's first.
std::string_view ending_of(std::initializer_list<std::string_view> texts) {
    for (const std::string_view text : texts) {
        const std::size_t nl = text.find('\n');
        if (nl != std::string_view::npos) return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
    }
    return "\n";
}

// Lines of one side inserted at each place of the base: place i is before
// base line i, place n after the last. [from, to) in the side's lines.
using Inserted = std::vector<std::pair<std::size_t, std::size_t>>;

// The side as the base with lines only inserted, each base line matched at
// the first side line that can be it, so what was added goes after the
// lines it follows (an append stays an append). Nothing when some base line
// is missing: the side removed or changed it. Linear: each side line is
// looked at once.
std::optional<Inserted> insertions(const Lines& base, const Lines& side) {
    Inserted at(base.size() + 1);
    std::size_t j = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        const bool last = i + 1 == base.size();
        const std::size_t from = j;
        while (j < side.size() && side[j] != base[i] && !(last && same_but_ended(base[i], side[j]))) ++j;
        if (j == side.size()) return std::nullopt;
        // Only giving the last line an ending, with nothing after it, is a change of that line.
        if (side[j] != base[i] && j + 1 == side.size()) return std::nullopt;
        at[i] = {from, j};
        ++j;
    }
    at[base.size()] = {j, side.size()};
    return at;
}

}  // namespace

std::optional<std::string> merge_both_added(std::string_view base, std::string_view ours, std::string_view theirs) {
    if (looks_binary(base) || looks_binary(ours) || looks_binary(theirs)) return std::nullopt;
    const Lines b = lines_of(base), o = lines_of(ours), t = lines_of(theirs);
    const auto from_ours = insertions(b, o);
    if (!from_ours) return std::nullopt;
    const auto from_theirs = insertions(b, t);
    if (!from_theirs) return std::nullopt;

    Lines merged;
    bool collided = false;
    for (std::size_t p = 0; p <= b.size(); ++p) {
        if (p > 0) {
            // Each side holds the base line as it was, or (the last) with
            // the ending it gave it; two different endings are a change.
            const auto line = one_line(t[(*from_theirs)[p - 1].second], o[(*from_ours)[p - 1].second]);
            if (!line) return std::nullopt;
            merged.push_back(*line);
        }
        const auto [tf, tt] = (*from_theirs)[p];
        const auto [of, ot] = (*from_ours)[p];
        // What both sides begin with here is kept once: the same line added
        // on both machines is one line.
        std::size_t common = 0;
        for (; tf + common < tt && of + common < ot; ++common) {
            const auto line = one_line(t[tf + common], o[of + common]);
            if (!line) break;
            merged.push_back(*line);
        }
        // git's merge keeps identical insertions once and calls any other
        // pair a conflict, also when one side's lines begin the other's.
        if (tt > tf && ot > of &&
            !std::equal(t.begin() + static_cast<std::ptrdiff_t>(tf), t.begin() + static_cast<std::ptrdiff_t>(tt),
                        o.begin() + static_cast<std::ptrdiff_t>(of), o.begin() + static_cast<std::ptrdiff_t>(ot)))
            collided = true;
        merged.insert(merged.end(), t.begin() + static_cast<std::ptrdiff_t>(tf + common),
                      t.begin() + static_cast<std::ptrdiff_t>(tt));
        merged.insert(merged.end(), o.begin() + static_cast<std::ptrdiff_t>(of + common),
                      o.begin() + static_cast<std::ptrdiff_t>(ot));
    }
    if (!collided) return std::nullopt;

    const std::string_view ending = ending_of({base, theirs, ours});
    std::string text;
    text.reserve(base.size() + ours.size() + theirs.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        text += merged[i];
        // A line cut after its CR only lacks the LF of its CR LF.
        if (i + 1 < merged.size() && !ended(merged[i])) text += merged[i].ends_with('\r') ? "\n" : ending;
    }
    return text;
}

MergeAttribute parse_merge_attribute(std::string_view check_attr_z) {
    std::vector<std::string_view> fields;
    while (!check_attr_z.empty()) {
        const std::size_t end = std::min(check_attr_z.find('\0'), check_attr_z.size());
        fields.push_back(check_attr_z.substr(0, end));
        check_attr_z.remove_prefix(std::min(end + 1, check_attr_z.size()));
    }
    // git merges by the merge attribute alone: the binary macro counts
    // through the -merge it sets, and a later merge=union wins over it.
    MergeAttribute merge = MergeAttribute::Text;
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (fields[i + 1] != "merge") continue;
        const std::string_view value = fields[i + 2];
        merge = value == "unspecified" || value == "set" || value == "text" ? MergeAttribute::Text
                : value == "union"                                          ? MergeAttribute::Union
                : value == "unset" || value == "binary"                     ? MergeAttribute::Binary
                                                                            : MergeAttribute::Driver;
    }
    return merge;
}

std::string both_added_words(std::string_view path) {
    return "both machines added lines to " + shown_name(path) + " at the same place: both are kept";
}

std::string union_kept_words(std::string_view path) {
    return "both machines changed " + shown_name(path) +
           " at the same place, and its merge=union attribute keeps both: both are kept";
}

}  // namespace kiv::detail
