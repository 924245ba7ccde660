/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into std::error_code. Towards
 * UTF-16 the system does the conversion; towards UTF-8 a single walker joins surrogate pairs and
 * asks a callback what to write for a lone surrogate, which is the only difference between the two
 * public functions.
 */
#include "win32/win32.hpp"

#include <windows.h>

#include <cerrno>

namespace kiv::detail {
namespace {

// Does not refuse surrogates: D800 comes out as ED A0 80, which to_utf8_marking_surrogates relies
// on.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Walks the code units; a lone surrogate is passed to the callback as itself.
template <typename OnLone>
std::string to_utf8(std::wstring_view s, OnLone on_lone) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = static_cast<char16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
            const char32_t low = static_cast<char16_t>(s[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex).
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A high surrogate without its low half, or a low one on its own, is handled alone; the
        // unit after it gets its own turn.
        append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? on_lone(c) : c);
    }
    return out;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text returns early.
    if (utf8.empty()) return {};
    // Without MB_ERR_INVALID_CHARS, each ill-formed sequence becomes U+FFFD.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
    // The length is passed explicitly, so n counts no terminating null.
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string to_utf8_lossy(std::wstring_view utf16) {
    return to_utf8(utf16, [](char32_t) { return char32_t{0xFFFD}; });
}

std::string to_utf8_marking_surrogates(std::wstring_view utf16) {
    return to_utf8(utf16, [](char32_t c) { return c; });
}

std::error_code win32_error(std::uint32_t code) {
    // Each case sets e and the default returns, so the generic category below never carries 0.
    int e = 0;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: e = ENOENT; break;
        case ERROR_ACCESS_DENIED: e = EACCES; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: e = EBUSY; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: e = EEXIST; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: e = ENOSPC; break;
        case ERROR_DIRECTORY: e = ENOTDIR; break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: e = ENOMEM; break;
        case ERROR_FILENAME_EXCED_RANGE: e = ENAMETOOLONG; break;
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT: e = ETIMEDOUT; break;
        // Other codes keep their number; 0, which is ERROR_SUCCESS, gives an error_code that tests
        // as no error.
        default: return {static_cast<int>(code), std::system_category()};
    }
    return {e, std::generic_category()};
}

// Call it directly after the call that failed, since another API call may overwrite the thread's
// last error.
std::error_code last_win32_error() { return win32_error(::GetLastError()); }

}  // namespace kiv::detail
