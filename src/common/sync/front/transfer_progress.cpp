/*
 * Turns git's transfer output into a percentage and a size received, redraws a terminal line in
 * place, and words a single note about a long transfer. The note goes through the same parser as
 * other callers of it; the drawing takes text of any kind and depends only on the width and on how
 * many characters it last left on screen.
 */
#include <kiv/sync/transfer_progress.hpp>

#include <algorithm>
#include <charconv>

namespace kiv {
namespace {

constexpr std::string_view receiving = "Receiving objects:";

// The characters of UTF-8 text: every byte but a continuation byte starts one.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// `text` cut to at most `most` characters, never inside one.
std::string_view first_characters(std::string_view text, std::size_t most) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut falls where the character after the last allowed one starts: "añb" with a limit
        // of 2 stops at byte 3, keeping both bytes of "ñ".
        if (n++ == most) return text.substr(0, i);
    }
    return text;
}

}  // namespace

std::optional<TransferProgress> read_transfer_progress(std::string_view line) {
    if (!line.starts_with(receiving)) return std::nullopt;
    line.remove_prefix(receiving.size());
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    TransferProgress p;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), p.percent);
    // The end is tested before it is read, since the view need not have a terminator there.
    if (ec != std::errc{} || end == line.data() + line.size() || *end != '%') return std::nullopt;
    // "(9/20), 3.20 MiB | 400.00 KiB/s": the size between "), " and " |".
    const std::size_t after_count = line.find("), ");
    if (after_count != std::string_view::npos) {
        std::string_view size = line.substr(after_count + 3);
        size = size.substr(0, size.find(" |"));
        size = size.substr(0, size.find(','));
        // Early lines carry no size, and "(20/20), done." leaves "done." here; the leading digit
        // keeps such words out, and the percentage still counts.
        if (!size.empty() && size.front() >= '0' && size.front() <= '9') p.received = std::string(size);
    }
    return p;
}

std::string LineInPlace::draw(std::string_view text) {
    // git pads what origin says ("remote: ...") with blanks over its last line.
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const std::string_view cut = first_characters(text, width_);
    const std::size_t n = characters(cut);
    std::string out = "\r";
    out += cut;
    // Blanks cover the rest of a longer earlier text: 4 characters after 10 get 6 blanks.
    if (shown_ > n) out.append(shown_ - n, ' ');
    shown_ = n;
    return out;
}

std::string LineInPlace::clear() {
    if (shown_ == 0) return {};
    std::string out = "\r" + std::string(shown_, ' ') + "\r";
    shown_ = 0;
    return out;
}

std::optional<std::string> LongTransferNote::heard(std::string_view line,
                                                   std::chrono::steady_clock::time_point now) {
    if (said_) return std::nullopt;
    // The wait runs from the first line heard, whatever it says.
    if (!first_) first_ = now;
    if (now - *first_ < after_) return std::nullopt;
    const auto progress = read_transfer_progress(line);
    // A line that fails here leaves the note unsaid, so a later one can still give it.
    if (!progress || progress->received.empty() || progress->percent >= 100) return std::nullopt;
    said_ = true;
    return "receiving a large pull from origin: " + progress->received + " so far (" +
           std::to_string(progress->percent) + "%)";
}

}  // namespace kiv
