// Timestamp text: UTC instants as twenty-character RFC 3339 text with whole
// seconds and "Z" (2026-01-31T23:59:30Z). Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// Parses an RFC 3339 date-time with any offset and fraction; the fraction
/// is dropped. Nothing else is accepted.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

/// Writes the instant as YYYY-MM-DDTHH:MM:SSZ.
[[nodiscard]] std::string format_timestamp(std::chrono::sys_seconds instant);

}  // namespace kiv
