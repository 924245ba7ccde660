/*
 * Converts between RFC 3339 text and UTC time points in whole seconds. parse_rfc3339 reads date
 * and time at fixed columns, then moves a position over the optional fraction and the required
 * zone. The two helpers check bounds themselves, so the parser can probe columns that a short text
 * does not have. format_timestamp writes UTC with a "Z".
 */
#include <kiv/text/timestamp.hpp>

#include <array>
#include <cstdio>

namespace kiv {
namespace {

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool char_at(std::string_view s, std::size_t pos, std::string_view allowed) {
    return pos < s.size() && allowed.find(s[pos]) != std::string_view::npos;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    const auto y = digits(s, 0, 4);
    const auto mo = digits(s, 5, 2);
    const auto d = digits(s, 8, 2);
    const auto h = digits(s, 11, 2);
    const auto mi = digits(s, 14, 2);
    const auto sec = digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
    if (!char_at(s, 4, "-") || !char_at(s, 7, "-") || !char_at(s, 10, "Tt") ||
        !char_at(s, 13, ":") || !char_at(s, 16, ":"))
        return std::nullopt;
    // These constructors accept out-of-range numbers; date.ok() below is what refuses 30 February.
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // A leap second (60) is allowed by the grammar; it counts as the next second.
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;

    // The fixed part, as in "2024-03-01T01:00:00", is 19 characters long.
    std::size_t pos = 19;
    if (char_at(s, pos, ".")) {
        // The fraction needs at least one digit and is then dropped, not rounded: 00.9 counts as
        // second 0.
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    seconds offset{0};
    if (char_at(s, pos, "Zz")) {
        ++pos;
    } else if (char_at(s, pos, "+-")) {
        const bool negative = s[pos] == '-';
        const auto oh = digits(s, pos + 1, 2);
        const auto om = digits(s, pos + 4, 2);
        if (!oh || !om || !char_at(s, pos + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (negative) offset = -offset;
        // Sign, two digits, colon and two digits make six characters.
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted:
    // 2024-03-01T01:00:00+02:00 is 23:00:00 on 29 February.
    return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*sec} - offset;
}

std::string format_timestamp(std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    // floor rounds towards the earlier day, also before 1970, so the time of day is not negative:
    // one second before the epoch is 23:59:59 on 1969-12-31.
    const auto day_point = floor<days>(instant);
    const year_month_day date{day_point};
    const hh_mm_ss time{instant - day_point};
    std::array<char, 40> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u" "T%02d:%02d:%02dZ", int{date.year()},
                  unsigned{date.month()}, unsigned{date.day()}, static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf.data();
}

}  // namespace kiv
