// What a command shows of a fetch while it receives: git's progress lines
// (PullOptions::progress) read for how much has arrived, redrawn in place on
// one terminal line, and the watch's one word on a transfer that takes long.
// Pure text and the clock passed in: nothing here prints. Each object
// belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// What a line of git's "Receiving objects" progress says:
/// "Receiving objects:  45% (9/20), 3.20 MiB | 400.00 KiB/s".
struct TransferProgress {
    int percent = 0;
    /// How much has arrived, as git wrote it ("3.20 MiB"); empty until git
    /// shows it (it does once the transfer has gone on a moment).
    std::string received;
    bool operator==(const TransferProgress&) const = default;
};

/// The progress a line tells, when it is a "Receiving objects" line.
[[nodiscard]] std::optional<TransferProgress> read_transfer_progress(std::string_view line);

/// One terminal line rewritten in place: each text replaces the last one
/// (carriage return, the text cut to the width, blanks over what is left of
/// the last), and clear() takes it away again.
class LineInPlace {
public:
    /// `width`: the columns a text may take (one less than the terminal's,
    /// so the cursor never wraps to a new line).
    explicit LineInPlace(std::size_t width = 79) : width_(width) {}

    /// What to write to show `text` (one line, already shown safely) instead.
    [[nodiscard]] std::string draw(std::string_view text);
    /// What to write to leave the line empty, the cursor at its start;
    /// nothing when nothing was drawn.
    [[nodiscard]] std::string clear();

private:
    std::size_t width_;
    std::size_t shown_ = 0;
};

/// The watch's word on a long transfer: once a fetch has been heard from for
/// `after` and still receives, one line saying so with how much arrived.
class LongTransferNote {
public:
    explicit LongTransferNote(std::chrono::steady_clock::duration after = std::chrono::seconds{5})
        : after_(after) {}

    /// Told each progress line as it arrives, with the clock: the line to
    /// say, the first time the transfer has gone on for `after` (and git
    /// has shown how much arrived); nothing otherwise, and ever after.
    [[nodiscard]] std::optional<std::string> heard(std::string_view line,
                                                   std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::duration after_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    bool said_ = false;
};

}  // namespace kiv
