#include <kiv/sync/share_rules.hpp>

#include <algorithm>
#include <array>

#include <kiv/text/shown.hpp>

#include "sync/policy/common.hpp"

namespace kiv {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A glob with '*' alone, without regard to ASCII case: ".ENV" on a file
// system that ignores case is the same secret.
bool matches(std::string_view pattern, std::string_view name) noexcept {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

constexpr std::array secret_names{
    ".env",      ".env.*",       "*.env",     "*.pem",      "*.key",      "*.p12",     "*.pfx",
    "*.jks",     "*.keystore",   "*.kdbx",    "id_rsa*",    "id_dsa*",    "id_ecdsa*", "id_ed25519*",
    ".netrc",    "_netrc",       ".pgpass",   ".git-credentials",         "credentials*",
    "*.gpg",     "secring.*",    ".htpasswd", "*.ovpn",
};

bool is_token_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A token's well-known prefix, then at least `length` token characters,
// with no token character just before it: "ghp_" inside a longer word, or a
// prefix followed by a few letters, is prose.
struct TokenShape {
    std::string_view prefix;
    std::size_t length;
};
constexpr std::array token_shapes{
    TokenShape{"ghp_", 36},        TokenShape{"gho_", 36},  TokenShape{"ghu_", 36}, TokenShape{"ghs_", 36},
    TokenShape{"ghr_", 36},        TokenShape{"github_pat_", 40}, TokenShape{"glpat-", 20},
    TokenShape{"xoxb-", 20},       TokenShape{"xoxp-", 20}, TokenShape{"xoxa-", 20},
    TokenShape{"AKIA", 16},        TokenShape{"ASIA", 16},  TokenShape{"AIza", 35},
    TokenShape{"sk_live_", 24},    TokenShape{"rk_live_", 24}, TokenShape{"npm_", 36},
    TokenShape{"pypi-", 50},
};

bool holds_token(std::string_view text) noexcept {
    for (const TokenShape& shape : token_shapes)
        for (auto at = text.find(shape.prefix); at != std::string_view::npos;
             at = text.find(shape.prefix, at + 1)) {
            if (at > 0 && is_token_char(text[at - 1])) continue;
            std::size_t end = at + shape.prefix.size();
            while (end < text.size() && is_token_char(text[end])) ++end;
            if (end - at - shape.prefix.size() >= shape.length) return true;
        }
    return false;
}

bool holds_private_key(std::string_view text) noexcept {
    for (auto at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
        const auto end = text.find("-----", at + 11);
        if (end == std::string_view::npos) return false;
        const std::string_view label = text.substr(at + 11, end - at - 11);
        if (label.ends_with("PRIVATE KEY") || label.ends_with("PRIVATE KEY BLOCK")) return true;
    }
    return false;
}

// git's own markers, each at the start of a line: an opening and a closing
// one both, so that a Markdown heading underlined with '=' is no conflict.
bool holds_conflict_markers(std::string_view text) noexcept {
    bool opened = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto marker = [&](std::string_view m) {
            return line.starts_with(m) && (line.size() == m.size() || line[m.size()] == ' ');
        };
        if (marker("<<<<<<<")) opened = true;
        if (opened && marker(">>>>>>>")) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::optional<HoldBack> hold_back(const CandidateFile& file, std::uint64_t size_limit) noexcept {
    const std::string_view name = detail::base_name(file.path);
    if (std::any_of(secret_names.begin(), secret_names.end(),
                    [&](std::string_view pattern) { return matches(pattern, name); }))
        return HoldBack::SecretName;
    if (file.size > size_limit && !file.lfs) return HoldBack::TooLarge;
    if (holds_private_key(file.content) || holds_token(file.content)) return HoldBack::SecretContent;
    if (holds_conflict_markers(file.content)) return HoldBack::ConflictMarkers;
    return std::nullopt;
}

std::string_view hold_back_text(HoldBack why) noexcept {
    switch (why) {
        case HoldBack::SecretName: return "its name is one that secrets go by";
        case HoldBack::SecretContent: return "it holds a private key or an access token";
        case HoldBack::TooLarge: return "it is larger than kiv's limit for one file, and no LFS filter takes it";
        case HoldBack::ConflictMarkers: return "it holds conflict markers";
    }
    return "held back";
}

bool is_editor_file(std::string_view name) noexcept {
    return matches(".~lock.*#", name) || matches(".*.swp", name) || matches(".*.swo", name) ||
           matches(".*.swx", name) || (name.starts_with("~$") && name.size() > 2) ||
           (name.size() > 2 && name.starts_with('#') && name.ends_with('#')) ||
           (name.starts_with(".#") && name.size() > 2);
}

bool open_in_editor(std::string_view name, std::span<const std::string> beside) noexcept {
    const std::string full(name);
    const std::array<std::string, 6> locks{".~lock." + full + "#", "." + full + ".swp", "." + full + ".swo",
                                           "." + full + ".swx", "#" + full + "#", ".#" + full};
    for (const std::string& other : beside) {
        if (std::find(locks.begin(), locks.end(), other) != locks.end()) return true;
        // Office's owner file: "~$" and the name, its first one or two
        // letters dropped when the name is long.
        if (other.starts_with("~$")) {
            const std::string_view rest = std::string_view(other).substr(2);
            if (!rest.empty() && name.ends_with(rest) && name.size() - rest.size() <= 2) return true;
        }
    }
    return false;
}

std::optional<ShareRefusal> refuse_share(const ShareFacts& f) noexcept {
    // The switch belongs to a branch: with none checked out, there is none
    // to read.
    if (f.branch.empty()) return ShareRefusal::DetachedHead;
    if (!f.opted_in) return ShareRefusal::NotOptedIn;
    if (f.operation) return ShareRefusal::OperationUnderWay;
    if (f.unmerged) return ShareRefusal::Unmerged;
    if (!f.on_origin) return ShareRefusal::NotOnOrigin;
    if ((f.upstream_remote && *f.upstream_remote != "origin") ||
        (f.upstream_merge && *f.upstream_merge != "refs/heads/" + f.branch))
        return ShareRefusal::OtherUpstream;
    if (f.push_remote && *f.push_remote != "origin") return ShareRefusal::OtherPushRemote;
    if (!f.push_remote && f.push_default && *f.push_default != "origin") return ShareRefusal::OtherPushDefault;
    return std::nullopt;
}

std::string share_refusal_text(ShareRefusal why, const ShareFacts& f) {
    const std::string branch = shown_name(f.branch);
    switch (why) {
        case ShareRefusal::NotOptedIn:
            return "sharing is off for " + branch + "; 'kiv share on' turns it on";
        case ShareRefusal::DetachedHead:
            return "no branch is checked out, so there is nothing kiv may share";
        case ShareRefusal::NotOnOrigin:
            return "origin has no branch " + branch + ", and kiv makes none: push it once yourself";
        case ShareRefusal::OtherUpstream:
            return branch + " follows " +
                   shown_name(f.upstream_remote.value_or("origin") + " " + f.upstream_merge.value_or("")) +
                   ", not origin's " + branch + "; kiv pushes a branch only to its namesake on origin";
        case ShareRefusal::OtherPushRemote:
            return "branch." + f.branch + ".pushRemote sends " + branch + " to " + shown_name(*f.push_remote) +
                   ", not origin; kiv shares only with origin";
        case ShareRefusal::OtherPushDefault:
            return "remote.pushDefault sends pushes to " + shown_name(*f.push_default) +
                   ", not origin; kiv shares only with origin";
        case ShareRefusal::OperationUnderWay:
            return "your " + *f.operation + " is under way; kiv shares once it is finished";
        case ShareRefusal::Unmerged:
            return "conflicts stand in the index; kiv shares once you have resolved them";
    }
    return "kiv does not share " + branch + " now";
}

ShareResponse decide_share_failure(ShareFailure failure, bool pushed_again) noexcept {
    switch (failure) {
        case ShareFailure::Busy:
        case ShareFailure::BranchMoved:
        case ShareFailure::NotLevel: return ShareResponse::Quietly;
        case ShareFailure::Refused:
        case ShareFailure::Staged:
        case ShareFailure::HookRefused:
        case ShareFailure::NoIdentity:
        case ShareFailure::SigningFailed: return ShareResponse::SayOnce;
        case ShareFailure::NotFastForward:
            return pushed_again ? ShareResponse::BackOff : ShareResponse::PullAndPushAgain;
        case ShareFailure::Declined:
        case ShareFailure::Credentials: return ShareResponse::StopPushing;
        case ShareFailure::Timeout:
        case ShareFailure::GitFailed: return ShareResponse::BackOff;
    }
    return ShareResponse::BackOff;
}

}  // namespace kiv
