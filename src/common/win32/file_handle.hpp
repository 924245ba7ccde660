// What the Windows file code shares: a file handle that closes itself, and
// a write that finishes. Windows builds only; a FileHandle belongs to one
// thread at a time.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace kiv::detail {

/// A handle from CreateFileW, closed on every return path;
/// INVALID_HANDLE_VALUE holds none.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) noexcept : h_(h) {}
    FileHandle(FileHandle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    FileHandle& operator=(FileHandle&&) = delete;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { (void)close(); }
    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    [[nodiscard]] bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE; }
    /// Closes now, for callers that must see the close's own error.
    [[nodiscard]] bool close() noexcept {
        if (!valid()) return true;
        return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
    }

private:
    HANDLE h_;
};

/// Writes all of `bytes`; false on an error.
[[nodiscard]] inline bool write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

}  // namespace kiv::detail
