#include "sync/policy/side_copy_name.hpp"

#include <algorithm>

#include <kiv/text/text.hpp>

namespace kiv::detail {

namespace {

// A name's longest, in bytes, on the systems a worktree lives on.
constexpr std::size_t name_most = 255;

// `text` cut to at most `most` bytes, never inside a UTF-8 character.
std::string cut_at_character(std::string text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string two(unsigned value) { return std::string(value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

std::string side_copy_machine(std::string_view machine) {
    const std::string text = lossy_utf8(machine);
    std::string fit;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        // C1 controls, and the line separators and bidi controls that make
        // a name read otherwise than it is.
        const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
        const bool shaping = c == 0xE2 && ((next == 0x80 && third >= 0xA8 && third <= 0xAE) ||
                                           (next == 0x81 && third >= 0xA6 && third <= 0xA9));
        if (c < 0x20 || c == 0x7F || std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            fit += '-';
        } else if (c1 || shaping) {
            fit += '-';
            i += c1 ? 1 : 2;
        } else {
            fit += static_cast<char>(c);
        }
    }
    fit = cut_at_character(std::move(fit), side_copy_machine_most);
    // Windows drops a name's trailing dots and spaces; a leading one hides
    // the file or reads oddly.
    const auto edge = [](char c) { return c == ' ' || c == '.'; };
    while (!fit.empty() && edge(fit.back())) fit.pop_back();
    const auto first = std::find_if_not(fit.begin(), fit.end(), edge);
    fit.erase(fit.begin(), first);
    return fit.empty() ? std::string("other machine") : fit;
}

std::string side_copy_time(std::chrono::sys_seconds when) {
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{when - day};
    return std::to_string(static_cast<int>(date.year())) + "-" + two(static_cast<unsigned>(date.month())) + "-" +
           two(static_cast<unsigned>(date.day())) + " " + two(static_cast<unsigned>(time.hours().count())) + "." +
           two(static_cast<unsigned>(time.minutes().count()));
}

std::string side_copy_path(std::string_view path, std::string_view machine, std::chrono::sys_seconds when,
                           unsigned n) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    const std::string_view name = path.substr(folder.size());
    // A dot that opens the name (".profile") starts no extension.
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot > 0;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    const std::string added = " (" + side_copy_machine(machine) + "'s, " + side_copy_time(when) + ")" +
                              (n > 1 ? " " + std::to_string(n) : std::string());
    // The stem gives way first; an extension too long to leave room for
    // the rest is no extension a program would know the file by.
    std::string tail = added + std::string(extension);
    if (tail.size() >= name_most) tail = added;
    const std::string head = cut_at_character(std::string(stem), name_most - tail.size());
    return std::string(folder) + head + tail;
}

}  // namespace kiv::detail
