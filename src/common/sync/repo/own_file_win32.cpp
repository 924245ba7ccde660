// Windows side of kiv's own files: opened with FILE_FLAG_OPEN_REPARSE_POINT
// and refused when they are a reparse point (a symbolic link, a junction) or
// no disk file; written to a new file and moved over the old name, which
// replaces a link there rather than following it.
#include <windows.h>

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "sync/repo/own_file.hpp"
#include "win32/file_handle.hpp"
#include "win32/win32.hpp"

namespace kiv::detail {
namespace {

namespace fs = std::filesystem;

// Shared every way, so a reader never stops a writer's replace. `follow`:
// only for a file of git's (its index), which git itself reaches through a link.
std::expected<FileHandle, std::error_code> open_regular(const fs::path& path, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    FileHandle h(::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) return std::unexpected(last_win32_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_win32_error());
    constexpr DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((info.dwFileAttributes & refused) != 0 || ::GetFileType(h.get()) != FILE_TYPE_DISK)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return h;
}

std::atomic<unsigned> temporary_serial{0};

// "<name>.<pid>-<serial>.new" beside the target, made only when new.
std::expected<std::pair<fs::path, FileHandle>, std::error_code> create_temporary(const fs::path& target) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = target.native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(temporary_serial.fetch_add(1)) + L".new";
        FileHandle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h.valid()) return std::pair{std::move(temp), std::move(h)};
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100)
            return std::unexpected(last_win32_error());
    }
}

template <typename Fill>
std::expected<void, std::error_code> replace_with(const fs::path& target, Fill fill) {
    auto created = create_temporary(target);
    if (!created) return std::unexpected(created.error());
    auto& [temp, h] = *created;
    const bool ok = fill(h.get());
    const auto fill_error = last_win32_error();
    if (!h.close() || !ok || !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const auto failure = ok ? last_win32_error() : fill_error;
        ::DeleteFileW(temp.c_str());
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::optional<std::string> read_own_file(const fs::path& path, std::size_t max_size) {
    const auto h = open_regular(path, false);
    if (!h) return std::nullopt;
    std::string text;
    std::array<char, 4096> block{};
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h->get(), block.data(), static_cast<DWORD>(block.size()), &n, nullptr))
            return std::nullopt;
        if (n == 0) return text;
        if (text.size() + n > max_size) return std::nullopt;
        text.append(block.data(), n);
    }
}

std::expected<void, std::error_code> write_own_file(const fs::path& path, std::string_view bytes) {
    return replace_with(path, [&](HANDLE h) { return write_all(h, bytes); });
}

std::expected<void, std::error_code> copy_to_own_file(const fs::path& source, const fs::path& path) {
    const auto from = open_regular(source, true);
    if (!from) return std::unexpected(from.error());
    return replace_with(path, [&](HANDLE h) {
        std::array<char, 1 << 16> block{};
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(from->get(), block.data(), static_cast<DWORD>(block.size()), &n, nullptr))
                return false;
            if (n == 0) return true;
            if (!write_all(h, std::string_view(block.data(), n))) return false;
        }
    });
}

bool clear_own_file(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link (to a file or a folder) is removed as a name; a folder only when
    // empty, since what it holds may be anyone's.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || folder)
        return folder ? ::RemoveDirectoryW(path.c_str()) != 0 : ::DeleteFileW(path.c_str()) != 0;
    return true;
}

}  // namespace kiv::detail
