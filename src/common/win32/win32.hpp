// What the Windows implementation files share: text between the library's
// UTF-8 and Windows' UTF-16, and the one place that turns Win32 error codes
// into std::error_code. Windows builds only; pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::detail {

/// UTF-8 to UTF-16; each ill-formed part becomes U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);

/// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::wstring_view utf16);

/// UTF-16 to bytes that are valid UTF-8 exactly when the text is valid
/// UTF-16: an unpaired surrogate is encoded on its own (three bytes that no
/// UTF-8 decoder accepts), so a validity check downstream still sees it.
[[nodiscard]] std::string to_utf8_marking_surrogates(std::wstring_view utf16);

/// A Win32 error code as an error_code; the codes callers compare against
/// std::errc (missing file, access denied, file exists, ...) map to the
/// generic category, the rest stay in the system category.
[[nodiscard]] std::error_code win32_error(std::uint32_t code);
/// win32_error(GetLastError()).
[[nodiscard]] std::error_code last_win32_error();

}  // namespace kiv::detail
