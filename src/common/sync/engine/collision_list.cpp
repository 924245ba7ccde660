/*
 * Turns the list of collided files into text and back, one tab-separated line a file, and merges
 * new rows into old ones. The writer skips rows whose fields would break a line, and the reader
 * skips lines without exactly seven fields. A separate scan finds conflict markers in a file's
 * text and shares nothing with the list.
 */
#include "sync/engine/collision_list.hpp"

#include <algorithm>

#include <kiv/text/text.hpp>

namespace kiv::detail {

std::vector<ListedCollision> parse_collision_list(std::string_view text) {
    std::vector<ListedCollision> rows;
    for (const auto& line : split_nonempty(text, '\n')) {
        const auto f = split_nonempty(line, '\t');
        if (f.size() != 7) continue;
        // A "-" stands for a time that is not known and becomes empty again here; the writer puts
        // it there so that the line still has seven fields.
        rows.push_back({{f[0], f[1], f[2] == "-" ? "" : f[2], f[3], f[4] == "-" ? "" : f[4]}, f[5], f[6]});
    }
    return rows;
}

std::string collision_list_text(const std::vector<ListedCollision>& listed) {
    std::string text;
    const auto fits = [](const std::string& field) {
        return !field.empty() && field.find_first_of("\t\n") == std::string::npos;
    };
    for (const auto& [r, entry, origin] : listed) {
        if (!fits(entry) || !fits(origin)) continue;
        // A name that would break the line is not listed: its markers still
        // say it all.
        if (!fits(r.path) || !fits(r.this_machine) || !fits(r.other_machine)) continue;
        text += r.path + '\t' + r.this_machine + '\t' + (r.this_time.empty() ? "-" : r.this_time) + '\t' +
                r.other_machine + '\t' + (r.other_time.empty() ? "-" : r.other_time) + '\t' + entry + '\t' +
                origin + '\n';
    }
    return text;
}

std::vector<ListedCollision> with_collisions(std::vector<ListedCollision> rows,
                                             const std::vector<ListedCollision>& fresh) {
    std::erase_if(rows, [&](const ListedCollision& r) {
        return std::any_of(fresh.begin(), fresh.end(),
                           [&](const ListedCollision& f) { return f.collision.path == r.collision.path; });
    });
    rows.insert(rows.end(), fresh.begin(), fresh.end());
    return rows;
}

bool holds_markers(std::string_view text) {
    while (!text.empty()) {
        // Without a final newline find gives npos, so both cuts are held to the size: "ab" gives
        // end 2, then removes 2, not 3.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // The mark must open the line and be followed by its end, a space or a carriage return, so
        // eight equals signs in a row do not count.
        for (const std::string_view mark : {"<<<<<<<", "=======", ">>>>>>>"})
            if (line.starts_with(mark) &&
                (line.size() == mark.size() || line[mark.size()] == ' ' || line[mark.size()] == '\r'))
                return true;
    }
    return false;
}

}  // namespace kiv::detail
