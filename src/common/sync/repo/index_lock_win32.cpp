// Windows side of the index lock: CREATE_NEW, which fails on anything at the
// name, a reparse point included, as git for Windows creates its locks; a
// file's identity is its volume and file index, read without following a
// reparse point.
#include <windows.h>

#include "sync/repo/index_lock.hpp"

namespace kiv::detail {
namespace {

std::optional<FileIdentity> identity(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::expected<CreatedFile, std::error_code> create_new_file(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return std::unexpected(std::make_error_code(std::errc::file_exists));
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    const auto id = identity(h);
    ::CloseHandle(h);
    if (!id) {
        ::DeleteFileW(path.c_str());
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    // Closed at once: a file open here could not be renamed onto the index.
    return CreatedFile{*id, -1};
}

void close_kept(int) noexcept {}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto id = identity(h);
    ::CloseHandle(h);
    return id;
}

}  // namespace kiv::detail
