// The command's platform layer on Windows: the UTF-16 command line read with
// CommandLineToArgvW, and UTF-8 shown on a console through WriteConsoleW.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <streambuf>

#include <kiv/text/text.hpp>

#include "cli/platform.hpp"

namespace kiv::cli {
namespace {

// Unless told to fail, WideCharToMultiByte turns an unpaired surrogate into
// U+FFFD, and MultiByteToWideChar an ill-formed sequence.
std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

// UTF-8 written to a console as UTF-16: as bytes it would be read in the
// console's code page, and a folder named in Greek would show as noise. A
// sequence cut by a flush waits for its rest.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        return n;
    }

    int sync() override {
        const std::size_t whole = complete_length(pending_);
        const std::wstring text = to_wide(std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
        DWORD written = 0;
        return text.empty() || ::WriteConsoleW(console_, text.data(), static_cast<DWORD>(text.size()),
                                               &written, nullptr)
                   ? 0
                   : -1;
    }

private:
    // The length of `text` without an incomplete sequence at its end.
    static std::size_t complete_length(std::string_view text) {
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
            const auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? text.size() - back : text.size();
        }
        return text.size();
    }

    HANDLE console_;
    std::string pending_;
};

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Only when memory runs out: the C runtime's reading, in the code page.
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

void prepare_console() {
    // Never deleted: the streams are flushed at exit, after the objects of
    // this file would be gone.
    if (const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE); is_console(out))
        std::cout.rdbuf(new ConsoleBuffer(out));
    if (const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE); is_console(err))
        std::cerr.rdbuf(new ConsoleBuffer(err));
}

std::tm local_tm(std::time_t t) {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdin_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::string machine_name() {
    wchar_t name[256] = {};
    DWORD size = 255;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    return to_utf8(std::wstring_view(name, size));
}

// No journal on Windows.
bool stderr_is_journal() { return false; }

std::string_view help_footer() {
    return "Settings: settings.json in %KIV_HOME%, else %LOCALAPPDATA%\\kiv.\n"
           "See also: README.txt beside kiv.exe";
}

}  // namespace kiv::cli
