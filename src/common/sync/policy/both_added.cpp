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

// One change of a side: base lines [b0, b1) became side lines [s0, s1).
struct Hunk {
    std::size_t b0, b1, s0, s1;
};

// A side against the base: its changes in order, and the side line that is
// the base's last line when that stands unchanged (maybe given an ending).
struct Alignment {
    std::vector<Hunk> hunks;
    std::optional<std::size_t> last;
};

// Whether side line j is base line i: the same, or the base's last line,
// left without an ending, given one by a side that added lines after it.
bool same_at(const Lines& base, const Lines& side, std::size_t i, std::size_t j) {
    return base[i] == side[j] || (i + 1 == base.size() && j + 1 < side.size() && same_but_ended(base[i], side[j]));
}

// The side as the base with lines only inserted, each base line matched at
// the first side line that can be it, so what was added goes after the
// lines it follows (an append stays an append). Nothing when some base line
// is missing: the side removed or changed it. Linear: each side line is
// looked at once.
std::optional<Alignment> insertions(const Lines& base, const Lines& side) {
    Alignment a;
    std::size_t j = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        const std::size_t from = j;
        while (j < side.size() && !same_at(base, side, i, j)) ++j;
        if (j == side.size()) return std::nullopt;
        if (j > from) a.hunks.push_back({i, i, from, j});
        if (i + 1 == base.size()) a.last = j;
        ++j;
    }
    if (j < side.size()) a.hunks.push_back({base.size(), base.size(), j, side.size()});
    return a;
}

// Past this much work a side's changes are left to git: the rule is for a
// note with a few changes, and answers in bounded time for any file.
constexpr std::size_t most_edits = 1000;
constexpr std::size_t most_steps = std::size_t{1} << 26;

// Myers' O(ND) difference of the lines between the common start and end,
// with the matched lines read back from each step's furthest reach. Nothing
// past most_edits edits or most_steps steps.
std::optional<Alignment> difference(const Lines& base, const Lines& side) {
    std::size_t lo = 0, bn = base.size(), sn = side.size();
    while (lo < bn && lo < sn && same_at(base, side, lo, lo)) ++lo;
    while (bn > lo && sn > lo && same_at(base, side, bn - 1, sn - 1)) --bn, --sn;
    const auto n = static_cast<std::ptrdiff_t>(bn - lo), m = static_cast<std::ptrdiff_t>(sn - lo);
    // Matched pairs (base line, side line) inside the middle, newest last.
    std::vector<std::pair<std::size_t, std::size_t>> matched;
    if (n > 0 && m > 0) {
        std::vector<std::vector<std::ptrdiff_t>> reach;  // reach[d][k + d]: furthest x on diagonal k
        std::size_t steps = 0;
        bool done = false;
        for (std::ptrdiff_t d = 0; !done; ++d) {
            if (static_cast<std::size_t>(d) > most_edits) return std::nullopt;
            std::vector<std::ptrdiff_t> now(static_cast<std::size_t>(2 * d + 1));
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                const auto before = [&](std::ptrdiff_t kk) { return reach.back()[static_cast<std::size_t>(kk + d - 1)]; };
                std::ptrdiff_t x = d == 0 ? 0 : (k == -d || (k != d && before(k - 1) < before(k + 1))) ? before(k + 1)
                                                                                                    : before(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                while (x < n && y < m &&
                       same_at(base, side, lo + static_cast<std::size_t>(x), lo + static_cast<std::size_t>(y)))
                    ++x, ++y, ++steps;
                if (++steps > most_steps) return std::nullopt;
                now[static_cast<std::size_t>(k + d)] = x;
                if (x >= n && y >= m) done = true;
            }
            reach.push_back(std::move(now));
        }
        // Back from the end: each step's snake is matched lines.
        std::ptrdiff_t x = n, y = m;
        for (auto d = static_cast<std::ptrdiff_t>(reach.size()) - 1; d >= 0; --d) {
            const std::ptrdiff_t k = x - y;
            std::ptrdiff_t start_x = 0, start_y = 0, prev_x = 0, prev_y = 0;
            if (d > 0) {
                const auto before = [&](std::ptrdiff_t kk) { return reach[static_cast<std::size_t>(d - 1)][static_cast<std::size_t>(kk + d - 1)]; };
                const bool down = k == -d || (k != d && before(k - 1) < before(k + 1));
                const std::ptrdiff_t prev_k = down ? k + 1 : k - 1;
                prev_x = before(prev_k);
                prev_y = prev_x - prev_k;
                start_x = down ? prev_x : prev_x + 1;
                start_y = start_x - k;
            }
            while (x > start_x && y > start_y) {
                --x, --y;
                matched.emplace_back(lo + static_cast<std::size_t>(x), lo + static_cast<std::size_t>(y));
            }
            x = prev_x;
            y = prev_y;
        }
        std::reverse(matched.begin(), matched.end());
    }
    Alignment a;
    std::size_t pb = lo, ps = lo;
    for (const auto& [bi, sj] : matched) {
        if (bi > pb || sj > ps) a.hunks.push_back({pb, bi, ps, sj});
        pb = bi + 1;
        ps = sj + 1;
    }
    if (pb < bn || ps < sn) a.hunks.push_back({pb, bn, ps, sn});
    // The side line that is the base's last, when that stands unchanged:
    // in the common end, the common start, or matched in between.
    const std::size_t last = base.size() - 1;
    if (base.empty()) {
    } else if (last >= bn) {
        a.last = last - bn + sn;
    } else if (last < lo) {
        a.last = last;
    } else if (!matched.empty() && matched.back().first == last) {
        a.last = matched.back().second;
    }
    return a;
}

std::optional<Alignment> align(const Lines& base, const Lines& side) {
    if (auto only_added = insertions(base, side)) return only_added;
    return difference(base, side);
}

bool same_lines(const Lines& a, std::size_t a0, std::size_t a1, const Lines& b, std::size_t b0, std::size_t b1) {
    return a1 - a0 == b1 - b0 && std::equal(a.begin() + static_cast<std::ptrdiff_t>(a0),
                                            a.begin() + static_cast<std::ptrdiff_t>(a1),
                                            b.begin() + static_cast<std::ptrdiff_t>(b0));
}

void add_lines(Lines& to, const Lines& from, std::size_t begin, std::size_t end) {
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end));
}

// The text's lines without their endings (LF, CR LF, or a CR that lacks
// its LF), as a last line given one is the same line.
std::vector<std::string_view> bare_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

// `part`'s lines stand in `whole` in their order.
bool in_order_within(const std::vector<std::string_view>& part, const std::vector<std::string_view>& whole) {
    std::size_t j = 0;
    for (const auto& line : part) {
        while (j < whole.size() && whole[j] != line) ++j;
        if (j == whole.size()) return false;
        ++j;
    }
    return true;
}

// The promise, checked on the answer itself: where neither side removed a
// line, every line of each side stands in the merged text in its order,
// and no more lines than the two sides added.
// An alignment that repeated lines (empty ones, say) made ambiguous could
// break it; such a text is no answer, and git's conflict stands, which
// loses nothing.
bool keeps_every_line(std::string_view base, std::string_view ours, std::string_view theirs,
                      std::string_view merged) {
    const auto b = bare_lines(base), o = bare_lines(ours), t = bare_lines(theirs), m = bare_lines(merged);
    if (!in_order_within(b, o) || !in_order_within(b, t)) return true;
    // And no line more than the two sides added to the common version.
    return in_order_within(o, m) && in_order_within(t, m) && m.size() + b.size() <= o.size() + t.size();
}

}  // namespace

std::optional<std::string> merge_both_added(std::string_view base, std::string_view ours, std::string_view theirs) {
    if (looks_binary(base) || looks_binary(ours) || looks_binary(theirs)) return std::nullopt;
    const Lines b = lines_of(base), o = lines_of(ours), t = lines_of(theirs);
    const auto from_ours = align(b, o);
    if (!from_ours) return std::nullopt;
    const auto from_theirs = align(b, t);
    if (!from_theirs) return std::nullopt;
    const auto& th = from_theirs->hunks;
    const auto& oh = from_ours->hunks;

    Lines merged;
    bool collided = false;
    std::size_t at = 0;  // base lines before it are merged
    // Base lines that neither side changed; the last as each side holds it.
    const auto unchanged_to = [&](std::size_t end) {
        for (; at < end; ++at) {
            if (at + 1 < b.size() || !from_theirs->last || !from_ours->last) {
                merged.push_back(b[at]);
                continue;
            }
            const auto line = one_line(t[*from_theirs->last], o[*from_ours->last]);
            if (!line) return false;  // two different endings: a change on both sides
            merged.push_back(*line);
        }
        return true;
    };
    std::size_t i = 0, j = 0;
    while (i < th.size() || j < oh.size()) {
        // A group: the changes of both sides that overlap or touch, as git
        // groups them (changes with no common line between are a conflict).
        const bool theirs_first = j == oh.size() || (i < th.size() && th[i].b0 <= oh[j].b0);
        const std::size_t start = theirs_first ? th[i].b0 : oh[j].b0;
        std::size_t end = start;
        const std::size_t ti = i, oj = j;
        for (bool grew = true; grew;) {
            grew = false;
            if (i < th.size() && th[i].b0 <= end) end = std::max(end, th[i].b1), ++i, grew = true;
            if (j < oh.size() && oh[j].b0 <= end) end = std::max(end, oh[j].b1), ++j, grew = true;
        }
        if (!unchanged_to(start)) return std::nullopt;
        const std::size_t tn = i - ti, on = j - oj;
        if (on == 0) {
            add_lines(merged, t, th[ti].s0, th[ti].s1);
        } else if (tn == 0) {
            add_lines(merged, o, oh[oj].s0, oh[oj].s1);
        } else if (tn == 1 && on == 1 && th[ti].b0 == oh[oj].b0 && th[ti].b1 == oh[oj].b1 &&
                   same_lines(t, th[ti].s0, th[ti].s1, o, oh[oj].s0, oh[oj].s1)) {
            // The same change on both machines: once, as git keeps it.
            add_lines(merged, t, th[ti].s0, th[ti].s1);
        } else if (tn == 1 && on == 1 && th[ti].b0 == th[ti].b1 && oh[oj].b0 == oh[oj].b1) {
            // Lines added at the same place on both: origin's, then this
            // machine's, the lines both begin with once.
            const Hunk& th1 = th[ti];
            const Hunk& oh1 = oh[oj];
            std::size_t common = 0;
            for (; th1.s0 + common < th1.s1 && oh1.s0 + common < oh1.s1; ++common) {
                const auto line = one_line(t[th1.s0 + common], o[oh1.s0 + common]);
                if (!line) break;
                merged.push_back(*line);
            }
            add_lines(merged, t, th1.s0 + common, th1.s1);
            add_lines(merged, o, oh1.s0 + common, oh1.s1);
            collided = true;
        } else {
            return std::nullopt;  // lines changed or removed on both sides: a conflict
        }
        at = end;
    }
    if (!unchanged_to(b.size())) return std::nullopt;
    if (!collided) return std::nullopt;

    const std::string_view ending = ending_of({base, theirs, ours});
    std::string text;
    text.reserve(base.size() + ours.size() + theirs.size());
    for (std::size_t k = 0; k < merged.size(); ++k) {
        text += merged[k];
        // A line cut after its CR only lacks the LF of its CR LF.
        if (k + 1 < merged.size() && !ended(merged[k])) text += merged[k].ends_with('\r') ? "\n" : ending;
    }
    if (!keeps_every_line(base, ours, theirs, text)) return std::nullopt;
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
