// Helpers for the Windows unit tests (run under Wine on Linux): scoped
// environment changes through the wide API the library reads, a temporary
// folder, and the Windows fake git (KIV_FAKE_GIT names it) copied first on
// PATH as git.exe. Everything lives in temporary folders; nothing touches the
// real home or settings. Not thread-safe: the environment is the process's.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "win32/win32.hpp"

namespace kiv::testing {

/// The variable's value as UTF-8, or nothing when unset.
inline std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wide_name = kiv::detail::to_wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    return kiv::detail::to_utf8_lossy(value);
}

/// Sets (or, with nullopt, removes) an environment variable for a scope; the
/// value may be any UTF-16, so a test can hand the library text that is not
/// valid Unicode.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::wstring>& value)
        : name_(kiv::detail::to_wide(name)) {
        const DWORD size = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (size != 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(name_.c_str(), old.data(), size));
            previous_ = std::move(old);
        }
        ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : ScopedEnv(std::move(name), value ? std::optional(kiv::detail::to_wide(*value))
                                           : std::nullopt) {}
    ScopedEnv(std::string name, std::nullopt_t)
        : ScopedEnv(std::move(name), std::optional<std::wstring>()) {}
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

/// A new folder under the temporary location, removed with its content.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> serial{0};
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("kiv-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(serial.fetch_add(1)));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// A folder holding only git.exe (the fake), made the whole PATH for a scope.
/// Every run of the fake appends its arguments to log().
class FakeGitOnPath {
public:
    FakeGitOnPath() : path_("PATH", dir_.path().string()), log_("FAKE_GIT_LOG", log().string()) {
        std::filesystem::copy_file(KIV_FAKE_GIT, dir_.path() / "git.exe");
    }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    /// One line per run, the arguments separated by tabs; absent until git runs.
    [[nodiscard]] std::filesystem::path log() const { return dir_.path() / "log"; }

private:
    TempDir dir_;
    ScopedEnv path_;
    ScopedEnv log_;
};

/// An empty folder made the whole PATH for a scope: no git to be found.
class NoGitOnPath {
public:
    NoGitOnPath() : path_("PATH", dir_.path().string()) {}

private:
    TempDir dir_;
    ScopedEnv path_;
};

}  // namespace kiv::testing
