#include "sync/policy/porcelain.hpp"

#include <kiv/text/text.hpp>

namespace kiv {
namespace {

// The space-separated fields before the path, the kind letter included; a
// path may itself hold spaces, so the rest of the line is the path whole.
int fields_before_path(char kind) {
    switch (kind) {
        case '1': return 8;  // 1 XY sub mH mI mW hH hI
        case '2': return 9;  // 2 XY sub mH mI mW hH hI Xscore
        case 'u': return 10;  // u XY sub m1 m2 m3 mW h1 h2 h3
        case '?': return 1;
        default: return -1;  // "# " headers, "! " ignored paths
    }
}

}  // namespace

std::vector<PorcelainEntry> parse_porcelain_v2(std::string_view text) {
    std::vector<PorcelainEntry> entries;
    while (!text.empty()) {
        std::string_view line = take_field(text, '\0');
        const char kind = line.empty() ? '\0' : line.front();
        const int fields = line.size() > 1 && line[1] == ' ' ? fields_before_path(kind) : -1;
        if (fields < 0) continue;
        PorcelainEntry e{kind};
        for (int i = 0; i < fields && !line.empty(); ++i) {
            const std::string_view field = take_field(line, ' ');
            if (i == 1) e.xy = std::string(field);
            if (i >= 3 && i < (kind == 'u' ? 7 : 6)) e.modes.emplace_back(field);
            if (i >= (kind == 'u' ? 7 : 6) && i < (kind == 'u' ? 10 : 8)) e.objects.emplace_back(field);
        }
        e.path = std::string(line);
        // A rename's original path is the next NUL-terminated field, taken
        // even when this line is unreadable so it is never read as a line.
        if (kind == '2') e.original_path = std::string(take_field(text, '\0'));
        if (!e.path.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace kiv
