// Files of a stash entry put back without ever opening, following or
// replacing what the person has: where a file's name is free, or beside what
// has it now ("daily (your copy).md"). On the caller's thread. Internal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sync/front/restore_git.hpp"

namespace kiv::detail {

// Files put back without ever opening, following or replacing what the
// person has: a name is taken by anything there, a symbolic link included,
// and a folder in the way sends the files meant for it to one beside it.
class Placer {
public:
    explicit Placer(std::filesystem::path top) : top_(std::move(top)) {}

    /// The name the file now has (its own, or one beside it), or why it
    /// could not be written.
    std::expected<std::string, std::string> put(const Change& c, const std::string& bytes);

private:
    static constexpr int most_copies = 1000;

    std::expected<std::string, std::string> folder_for(std::string_view name);
    std::expected<bool, std::error_code> make_folder(const std::string& name);
    static bool holds(const std::filesystem::path& p, const std::filesystem::file_status& st, const Change& c,
                      const std::string& bytes);
    std::expected<bool, std::error_code> write_new(const std::string& name, const Change& c,
                                                   const std::string& bytes) const;

    std::filesystem::path top_;
    // A folder whose name something else has now (as git names it) and the
    // one beside it that its files go to.
    std::map<std::string, std::string, std::less<>> moved_;
};

/// The blob as a checkout writes it (the worktree's filters and line ends);
/// git's own bytes where no filter can run. Nothing when git cannot read it.
[[nodiscard]] std::expected<std::optional<std::string>, GitRunError> blob_bytes(const std::filesystem::path& top,
                                                                                const Change& c,
                                                                                std::chrono::nanoseconds limit);

}  // namespace kiv::detail
