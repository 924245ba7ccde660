#include "cli/whole_lines.hpp"

#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace kiv::cli {
namespace {

thread_local std::string label;

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

// Keeps each thread's text until it ends a line, then hands the lines on
// under one lock shared by both streams: a line on standard error and one
// on standard output of two threads still never mix.
class WholeLines : public std::streambuf {
public:
    WholeLines(std::streambuf* to, int which) : to_(to), which_(which) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        pending() += ch;
        if (ch == '\n') hand_on();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // An empty view may come with no data at all: memchr must not see it.
        if (n <= 0) return 0;
        pending().append(s, static_cast<std::size_t>(n));
        if (std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr) hand_on();
        return n;
    }

    // A flush in the middle of a line (std::cerr flushes after each <<)
    // waits for the line's end.
    int sync() override { return 0; }

private:
    std::string& pending() {
        thread_local std::string texts[2];
        return texts[which_];
    }

    void hand_on() {
        std::string& text = pending();
        const std::size_t end = text.rfind('\n') + 1;
        {
            const std::lock_guard lock(output_mutex());
            to_->sputn(text.data(), static_cast<std::streamsize>(end));
            to_->pubsync();
        }
        text.erase(0, end);
    }

    std::streambuf* to_;
    int which_;
};

}  // namespace

void write_whole_lines() {
    static const bool installed = [] {
        // They live as long as the process: a line may be said at its end.
        std::cout.rdbuf(new WholeLines(std::cout.rdbuf(), 0));
        std::cerr.rdbuf(new WholeLines(std::cerr.rdbuf(), 1));
        return true;
    }();
    (void)installed;
}

void set_thread_label(std::string text) { label = std::move(text); }

std::string_view thread_label() noexcept { return label; }

}  // namespace kiv::cli
