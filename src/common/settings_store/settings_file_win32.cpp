// Windows side of the settings store's file code: the environment read as
// UTF-16, the LOCALAPPDATA default, a capped read of a regular file, and the
// atomic replace (flushed temporary file, MoveFileExW over the old one, with
// brief retries while another program holds the old file open).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "settings_store/settings_file.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "win32/file_handle.hpp"
#include "win32/win32.hpp"
#include "settings_store/store_internal.hpp"

namespace kiv {
namespace {

using detail::FileHandle;
using detail::write_all;

namespace fs = std::filesystem;

// A virus scanner, an indexer or an editor may hold the old file open
// without delete sharing for a moment; the replace is retried this long,
// then fails with the file untouched.
constexpr std::chrono::milliseconds replace_retry_for{2000};
constexpr std::chrono::milliseconds replace_retry_interval{50};

// The attributes a replacement keeps from the file it replaces. Read-only is
// not among them: it makes the replace fail, which is the user's intent.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool worth_retrying(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

std::atomic<std::uint32_t> temporary_serial{0};

// ".settings.json.<pid>-<serial>" beside the target, created only when new.
std::expected<std::pair<fs::path, HANDLE>, std::error_code> create_temporary(
    const fs::path& target, DWORD attributes) {
    for (int attempt = 0;; ++attempt) {
        std::wstring name = L"." + target.filename().native() + L"." +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(temporary_serial.fetch_add(1));
        fs::path temp = target.parent_path() / name;
        const HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) return std::pair{std::move(temp), h};
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100)
            return std::unexpected(detail::last_win32_error());
    }
}

}  // namespace

std::filesystem::path default_home_dir() {
    return windows_default_home_dir(detail::environment_variable);
}

namespace detail {

// Read as UTF-16; a value that is not valid UTF-16 keeps its unpaired
// surrogates as bytes that are not valid UTF-8, so a check for valid text
// still refuses it.
std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = to_wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (n >= size) return std::nullopt;  // changed under us; treat as unset
    value.resize(n);
    return to_utf8_marking_surrogates(value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
    const std::wstring wide_name = to_wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::filesystem::path();
    }
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (n >= size) return std::nullopt;  // changed under us; treat as unset
    value.resize(n);
    return std::filesystem::path(std::move(value));
}

std::uint32_t default_settings_permissions() noexcept { return 0; }

// A folder made under the user's profile inherits its owner-only access.
std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
}

std::expected<SettingsFile, std::error_code> read_settings_file(const std::filesystem::path& path,
                                                                std::size_t max_size) {
    // Backup semantics, so that a folder opens too and is told apart from a
    // file; shared every way, so a reader never stops a writer's replace.
    const FileHandle h(::CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::unexpected(last_win32_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_win32_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    // A pipe or a device can yield bytes without end, or none for ever.
    if (::GetFileType(h.get()) != FILE_TYPE_DISK)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));

    SettingsFile file{{}, info.dwFileAttributes & kept_attributes, false};
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > max_size) {
        file.oversized = true;
        return file;
    }
    // One byte past the size the file had, to notice one that grew meanwhile;
    // the buffer never grows past max_size + 1, whatever the file does.
    std::string& text = file.text;
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > max_size) break;
            text.resize(std::min(2 * used, max_size + 1));
        }
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(text.size() - used, 1u << 30));
        if (!::ReadFile(h.get(), text.data() + used, want, &n, nullptr))
            return std::unexpected(last_win32_error());
        if (n == 0) break;
        used += n;
    }
    if (used > max_size) {
        file.oversized = true;
        std::string().swap(text);
    } else {
        text.resize(used);
    }
    return file;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  std::uint32_t permissions) {
    const DWORD attributes = permissions != 0 ? permissions : FILE_ATTRIBUTE_NORMAL;
    auto created = create_temporary(target, attributes);
    if (!created) return std::unexpected(created.error());
    const fs::path temp = std::move(created->first);
    FileHandle h(created->second);
    const bool ok = write_all(h.get(), bytes) && ::FlushFileBuffers(h.get());
    const auto write_error = last_win32_error();
    if (!h.close() || !ok) {
        const auto failure = ok ? last_win32_error() : write_error;
        ::DeleteFileW(temp.c_str());
        return std::unexpected(failure);
    }
    // The rename replaces the old file in one step: a reader sees the old file
    // or the new one, and a failed replace leaves the old one where it was.
    const auto deadline = std::chrono::steady_clock::now() + replace_retry_for;
    for (;;) {
        if (::MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        const DWORD code = ::GetLastError();
        if (!worth_retrying(code) || std::chrono::steady_clock::now() >= deadline) {
            ::DeleteFileW(temp.c_str());
            return std::unexpected(win32_error(code));
        }
        std::this_thread::sleep_for(replace_retry_interval);
    }
}

}  // namespace detail
}  // namespace kiv
