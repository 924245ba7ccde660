/*
 * Formats names, paths and time limits for messages to a person. Names are quoted and their
 * control characters written as hex escapes, so they cannot drive a terminal; paths become valid
 * UTF-8 first and then take the same route.
 */
#include <kiv/text/shown.hpp>

#include <array>
#include <cstdio>

#include <kiv/text/text.hpp>

#include "text/path_text.hpp"

namespace kiv {

std::string shown_name(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0 controls, DEL, and the C1 controls (U+0080 to U+009F, two bytes
        // in UTF-8): U+009B alone starts a terminal control sequence.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            // A C1 control uses up both bytes and shows the second, which equals its code point:
            // C2 9B becomes \x9b.
            const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
            std::array<char, 8> buf{};
            std::snprintf(buf.data(), buf.size(), "\\x%02x", code);
            out += buf.data();
        } else {
            out += text[i];
        }
    }
    return out + "'";
}

std::string shown_names(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) text += (i == 0 ? "" : ", ") + shown_name(names[i]);
    // Five names show as three and " and 2 more".
    if (names.size() > 3) text += " and " + std::to_string(names.size() - 3) + " more";
    return text;
}

std::string shown_path(const std::filesystem::path& path) {
    return shown_name(lossy_utf8(detail::path_text(path)));
}

std::string limit_text(std::chrono::nanoseconds limit) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(limit).count();
    if (ms < 1000) return std::to_string(ms) + " ms";
    // Rounded up to whole seconds before a unit is chosen: 1500 ms gives "2 s", 59500 ms "1 min",
    // and 90 s stays "90 s".
    const auto s = (ms + 999) / 1000;
    if (s % 3600 == 0) return std::to_string(s / 3600) + " h";
    if (s % 60 == 0) return std::to_string(s / 60) + " min";
    return std::to_string(s) + " s";
}

}  // namespace kiv
