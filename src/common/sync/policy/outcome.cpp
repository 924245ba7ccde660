#include "sync/policy/outcome.hpp"

#include <algorithm>
#include <array>

#include <kiv/sync/rules.hpp>
#include <kiv/text/text.hpp>
#include <kiv/text/timestamp.hpp>

namespace kiv {
namespace {

// A reason is for a person to read in a status line; a conflict listing
// thousands of paths would otherwise grow the settings file without bound.
constexpr std::size_t max_reason_bytes = 4096;
constexpr std::string_view cut_mark = "\n[\u2026 cut]";

std::string limit_length(std::string reason) {
    if (reason.size() <= max_reason_bytes) return reason;
    std::size_t keep = max_reason_bytes - cut_mark.size();
    // Back off to the start of a character, so the kept text stays UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
    reason.resize(keep);
    reason += cut_mark;
    return reason;
}

bool component_ok(std::string_view c) noexcept {
    return !c.empty() && !c.starts_with('.') && !c.ends_with(".lock");
}

}  // namespace

bool is_valid_branch_name(std::string_view name) noexcept {
    if (name.empty() || name == "@" || name == "HEAD" || name.starts_with('-')) return false;
    if (name.ends_with('/') || name.ends_with('.')) return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos)
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (std::string_view(" ~^:?*[\\").find(ch) != std::string_view::npos) return false;
    }
    // Empty components cover a leading "/" and "//".
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        if (!component_ok(name.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void apply_pull_outcome(SyncSettings& s, const std::expected<std::string, GitRunError>& result,
                        std::string_view now) {
    if (result) {
        s.consecutive_failures = 0;
        s.last_failure_reason.reset();
        s.last_failure_ts.reset();
        s.next_retry_after_ts.reset();
        return;
    }
    const GitRunError& error = result.error();
    // Another git held a ref for a moment: the record stays as it was, and
    // the next attempt is seconds away, not a retry schedule's minute.
    if (const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
        nz != nullptr && is_ref_lock_collision(nz->stderr_text))
        return;
    if (const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
        nz != nullptr && is_remote_404(nz->stderr_text)) {
        s.state = SyncState::Failing;
        s.last_failure_reason = "remote-404";
        s.last_failure_ts = std::string(now);
        return;
    }
    saturating_increment(s.consecutive_failures);
    s.last_failure_ts = std::string(now);
    s.last_failure_reason = failure_reason(error);
    const std::uint32_t step = s.consecutive_failures == 0 ? 0 : s.consecutive_failures - 1;
    s.next_retry_after_ts = next_retry_time(now, retry_delay(step));
}

bool is_remote_404(std::string_view text) noexcept {
    // A rebase's errors name files, commit subjects and abbreviated ids, any
    // of which may contain "404"; only git's own wording of an HTTP 404 counts.
    if (text.find("returned error: 404") != std::string_view::npos ||
        text.find("Repository not found") != std::string_view::npos ||
        text.find("remote: Repository") != std::string_view::npos)
        return true;
    // What git says for any HTTP 404, whatever the server: "fatal:
    // repository '<url>' not found", on one line.
    for (std::size_t at = text.find("repository '"); at != std::string_view::npos;
         at = text.find("repository '", at + 1)) {
        const std::string_view line = text.substr(at, text.find('\n', at) - at);
        if (line.find("' not found") != std::string_view::npos) return true;
    }
    return false;
}

bool is_ref_lock_collision(std::string_view text) noexcept {
    // git's words (refs/files-backend.c, lockfile.c): "error: cannot lock
    // ref 'refs/remotes/origin/main': Unable to create '.../main.lock': File
    // exists." or "...: is at 1a2b... but expected 3c4d...". A ref that
    // cannot be made at all ("'refs/x' exists; cannot create 'refs/x/y'")
    // fails the same way every time, and is a failure like any other.
    const auto each_line = [&](std::string_view start, auto&& holds) {
        for (std::size_t at = text.find(start); at != std::string_view::npos; at = text.find(start, at + 1))
            if (holds(text.substr(at, text.find('\n', at) - at))) return true;
        return false;
    };
    return each_line("cannot lock ref '",
                     [](std::string_view line) {
                         return line.find(".lock': File exists") != std::string_view::npos ||
                                line.find(" but expected ") != std::string_view::npos;
                     }) ||
           each_line("Unable to create '", [](std::string_view line) {
               return line.find("packed-refs.lock': File exists") != std::string_view::npos;
           });
}

std::string failure_reason(const GitRunError& error) {
    struct Visitor {
        std::string operator()(const GitRunError::SpawnFailed&) const { return "spawn-failed"; }
        std::string operator()(const GitRunError::Timeout&) const { return "timeout"; }
        std::string operator()(const GitRunError::Nonzero& e) const {
            const std::string_view text = trim_unicode_whitespace(e.stderr_text);
            if (!text.empty()) return "nonzero: " + std::string(text);
            // A git killed from outside says nothing; how it ended is all there is.
            if (e.signal != 0) return "nonzero: killed by signal " + std::to_string(e.signal);
            return "nonzero: exit status " + std::to_string(e.exit_code);
        }
        std::string operator()(const GitRunError::Io& e) const { return "io: " + e.error.message(); }
    };
    return limit_length(std::visit(Visitor{}, error.kind));
}

std::chrono::seconds retry_delay(std::uint32_t step) noexcept {
    static constexpr std::array<std::chrono::seconds::rep, 6> schedule = {60,   300,   900,
                                                                          3600, 21600, 86400};
    return std::chrono::seconds{schedule[std::min<std::size_t>(step, schedule.size() - 1)]};
}

std::string next_retry_time(std::string_view now, std::chrono::seconds delay) {
    const auto parsed = parse_rfc3339(now);
    if (!parsed) return std::string(now);
    return format_timestamp(*parsed + delay);
}

std::string now_timestamp() {
    return format_timestamp(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace kiv
