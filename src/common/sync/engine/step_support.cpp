#include "sync/engine/step_support.hpp"

#include <kiv/sync/rules.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"
#include "sync/policy/outcome.hpp"

namespace kiv::detail {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

// git's words when it has no name or address to put on a commit (a stash is
// one) and may not guess them.
bool is_identity_error(const GitRunError& error) {
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    return nz != nullptr && (contains(nz->stderr_text, "Please tell me who you are") ||
                             contains(nz->stderr_text, "unable to auto-detect email address") ||
                             contains(nz->stderr_text, "empty ident name"));
}

PullError::Kind classify(const GitRunError& error, PullStep step) {
    using Kind = PullError::Kind;
    if (std::holds_alternative<GitRunError::SpawnFailed>(error.kind)) return Kind::GitMissing;
    if (std::holds_alternative<GitRunError::Timeout>(error.kind)) return Kind::Timeout;
    const auto* nz = std::get_if<GitRunError::Nonzero>(&error.kind);
    if (nz == nullptr) return Kind::GitFailed;
    if (is_identity_error(error)) return Kind::NoIdentity;
    if (step == PullStep::Fetch && is_remote_404(nz->stderr_text)) return Kind::RemoteMissing;
    if (step == PullStep::Fetch && contains(nz->stderr_text, "couldn't find remote ref"))
        return Kind::NoSuchBranch;
    // With no remote of that name, git takes "origin" for a path.
    if (step == PullStep::Fetch && contains(nz->stderr_text, "'origin' does not appear to be a git repository"))
        return Kind::NoOrigin;
    return Kind::GitFailed;
}

std::unexpected<PullError> git_failed(const Session& s, GitRunError error, PullStep step,
                                      PullReport done) {
    const auto kind = classify(error, step);
    std::string message;
    // git's own text says to set a global identity; the person may rather
    // set one for this repository, and needs to know why the pull needs one.
    if (kind == PullError::Kind::NoIdentity)
        message = "git does not know who you are, and needs a name to put on the commits it"
                  " replays or sets aside: set user.name and user.email with 'git config'";
    PullError failure{kind, step, std::move(error), std::move(message), std::move(done)};
    if (kind == PullError::Kind::Timeout) failure.limit = failure.next_limit = s.options().command_limit;
    return std::unexpected(std::move(failure));
}

// A failure from the recovery on is the sync's own and goes into the record.
std::unexpected<PullError> recorded(const Session& s, std::unexpected<PullError> failure) {
    // A worktree with no origin is bad input, not a failed sync.
    if (failure.error().kind == PullError::Kind::NoOrigin) {
        failure.error().message = shown(s) + " has no remote named origin";
        return failure;
    }
    // A git that cannot start before anything was done leaves the record
    // as it was, as the questions before a pull do.
    if (failure.error().kind == PullError::Kind::GitMissing && failure.error().step == PullStep::Look)
        return failure;
    if (failure.error().git) s.record(std::unexpected(*failure.error().git));
    return failure;
}

std::string shown(const Session& s) { return shown_path(s.worktree()); }


GrowingLimit::GrowingLimit(const Session& s, std::string_view name, std::chrono::nanoseconds base,
                           std::chrono::nanoseconds cap)
    : file_(s.own_file(name)), base_(base), cap_(std::max(base, cap)) {}

std::chrono::nanoseconds GrowingLimit::current() const {
    if (!file_) return base_;
    const std::string text = read_own_file(*file_, 64).value_or(std::string());
    std::int64_t ms = 0;
    const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || ms <= 0) return base_;
    // Whatever the file says, the limit stays between the two the caller gave.
    const auto stored = std::chrono::milliseconds(std::min<std::int64_t>(
        ms, std::chrono::duration_cast<std::chrono::milliseconds>(cap_).count()));
    return std::clamp<std::chrono::nanoseconds>(stored, base_, cap_);
}

std::chrono::nanoseconds GrowingLimit::ran_out(std::chrono::nanoseconds used) const {
    const auto next = used > cap_ / 2 ? cap_ : used * 2;
    if (!file_) return used;
    (void)write_own_file(*file_, std::to_string(std::chrono::ceil<std::chrono::milliseconds>(next).count()) + '\n');
    return next;
}

void GrowingLimit::succeeded() const {
    std::error_code ec;
    if (file_) fs::remove(*file_, ec);
}

// git's commands that take paths, narrowed so that kiv's own files never go
// into the stash: with its home folder inside the worktree (a dotfiles
// repository holding ~/.config), its settings would otherwise be set aside
// on every pull as if they were the person's changes.
std::vector<std::string> with_own_files_left_out(std::vector<std::string> args,
                                                 const std::optional<std::string>& exclusion) {
    if (exclusion) {
        args.emplace_back("--");
        args.push_back(*exclusion);
    }
    return args;
}

std::optional<std::string> new_stash_entry(const Session& s, const std::optional<std::string>& before) {
    if (!s.dirs()) return std::nullopt;
    auto after = detail::stash_top(*s.dirs());
    if (after == before) return std::nullopt;
    return after;
}

}  // namespace kiv::detail
