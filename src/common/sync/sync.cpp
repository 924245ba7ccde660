#include "sync/sync.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "git/text.hpp"
#include "sync/timestamp.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto command_limit = 30s;
constexpr auto abort_limit = 5s;

void saturating_increment(std::uint32_t& counter) noexcept {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// "Exists" as the file system reports it, links followed; a path that cannot
// be queried counts as absent.
bool path_exists(const fs::path& p) noexcept {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

bool rebase_in(const fs::path& git_dir) {
    return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

bool regular_file(const fs::path& p) noexcept {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string failure_reason(const GitRunError& error) {
    struct Visitor {
        std::string operator()(const GitRunError::SpawnFailed&) const { return "spawn-failed"; }
        std::string operator()(const GitRunError::Timeout&) const { return "timeout"; }
        std::string operator()(const GitRunError::Nonzero& e) const {
            return "nonzero: " + std::string(trim_unicode_whitespace(e.stderr_text));
        }
        std::string operator()(const GitRunError::Io& e) const { return "io: " + e.error.message(); }
    };
    return std::visit(Visitor{}, error.kind);
}

bool component_ok(std::string_view c) noexcept {
    return !c.empty() && !c.starts_with('.') && !c.ends_with(".lock");
}

}  // namespace

bool is_valid_branch_name(std::string_view name) noexcept {
    if (name.empty() || name == "@" || name.starts_with('-')) return false;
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

std::expected<void, GitRunError> pull_branch(std::string_view branch, const fs::path& worktree) {
    // The branch goes onto git's command line: a name such as
    // "--upload-pack=..." or "+a:b" would run a command or rewrite a local
    // branch. Refuse it before anything runs, as a fetch of it would fail.
    if (!is_valid_branch_name(branch)) {
        return std::unexpected(GitRunError{GitRunError::Nonzero{
            "fatal: '" + std::string(branch) + "' is not a valid branch name\n"}});
    }
    recover_interrupted_rebase(worktree);

    // The worktree goes to git as its native bytes.
    const std::string dir = worktree.string();
    const std::string name(branch);
    const std::array<std::string, 4> stash = {"-C", dir, "stash", "--include-untracked"};
    const std::array<std::string, 5> fetch = {"-C", dir, "fetch", "origin", name};
    const std::array<std::string, 6> rebase = {"-C", dir, "rebase", "-X", "theirs", "origin/" + name};

    // Whatever the stash does, the pull goes on; the stash is never popped.
    (void)run_git(stash, std::nullopt, command_limit);
    if (auto fetched = run_git(fetch, std::nullopt, command_limit); !fetched)
        return std::unexpected(std::move(fetched.error()));

    auto rebased = run_git(rebase, std::nullopt, command_limit);
    record_pull_outcome(rebased);
    if (!rebased) return std::unexpected(std::move(rebased.error()));
    return {};
}

bool recover_interrupted_rebase(const fs::path& worktree) {
    const bool local = rebase_in(worktree / ".git");
    const bool linked = linked_rebase_in_progress(worktree);
    if (!local && !linked) return false;
    const std::array<std::string, 4> abort = {"-C", worktree.string(), "rebase", "--abort"};
    (void)run_git(abort, std::nullopt, abort_limit);
    count_aborted_rebase();
    return true;
}

bool linked_rebase_in_progress(const fs::path& worktree) {
    const fs::path git_file = worktree / ".git";
    if (!regular_file(git_file)) return false;
    std::ifstream in(git_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) return false;
    if (!is_valid_utf8(text)) return false;

    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim_unicode_whitespace(
            std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("gitdir:")) continue;
        const std::string_view rest = trim_unicode_whitespace(line.substr(7));
        // git resolves a relative gitdir against the folder of the ".git"
        // file, not against whatever the process's directory happens to be.
        const fs::path dir = fs::path(rest).is_absolute() ? fs::path(rest) : worktree / rest;
        if (rebase_in(dir)) return true;
    }
    return false;
}

void count_aborted_rebase() {
    SyncSettings settings = load_sync_settings();
    saturating_increment(settings.recovered_aborts);
    (void)save_sync_settings(settings);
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

void record_pull_outcome(const std::expected<std::string, GitRunError>& result) {
    SyncSettings settings = load_sync_settings();
    apply_pull_outcome(settings, result, now_timestamp());
    (void)save_sync_settings(settings);
}

bool is_remote_404(std::string_view text) noexcept {
    // A rebase's errors name files, commit subjects and abbreviated ids, any
    // of which may contain "404"; only git's own wording of an HTTP 404 counts.
    return text.find("returned error: 404") != std::string_view::npos ||
           text.find("Repository not found") != std::string_view::npos ||
           text.find("remote: Repository") != std::string_view::npos;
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
