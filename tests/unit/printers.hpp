// Readable failures for the unit tests of every platform: gtest would print a
// git result or a settings record as raw bytes. Found by argument-dependent
// lookup, so every file that compares these types includes this header, and
// each type prints the same way in all of them.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>

#include <kiv/git/run_git.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/settings_store/settings_json.hpp>
#include <kiv/sync/pull.hpp>

namespace kiv {

inline void PrintTo(const GitRunError& error, std::ostream* os) {
    *os << diagnostic(error);
    if (const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind))
        *os << " (exit code " << nz->exit_code << ", signal " << nz->signal << ")";
}

inline void PrintTo(const std::expected<std::string, GitRunError>& result, std::ostream* os) {
    if (result) *os << ::testing::PrintToString(*result);
    else PrintTo(result.error(), os);
}

/// A failed pull shows its kind and step by number, the library's line and
/// git's own error, whichever it has.
inline void PrintTo(const PullError& error, std::ostream* os) {
    *os << "kind " << static_cast<int>(error.kind) << " at step " << static_cast<int>(error.step);
    if (!error.message.empty()) *os << ": " << error.message;
    if (error.git) *os << "; git: " << diagnostic(*error.git);
}

/// A record shows as its JSON form.
inline void PrintTo(const SyncSettings& s, std::ostream* os) {
    *os << sync_settings_to_json(s).dump();
}

}  // namespace kiv
