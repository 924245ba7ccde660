#include <kiv/sync/share_rules.hpp>

#include <algorithm>
#include <array>
#include <string>

#include <kiv/sync/secret_scan.hpp>
#include <kiv/text/shown.hpp>

#include "sync/policy/common.hpp"

namespace kiv {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A glob with '*' alone, without regard to ASCII case: ".ENV" on a file
// system that ignores case is the same secret.
bool matches(std::string_view pattern, std::string_view name) noexcept {
    // `star` is the position of the last '*' seen, and `resume` is where in the name the text
    // after that '*' was last tried.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' swallows one more character and matching restarts after
            // it. With "*.env" and "a.env.env", the first ".env" fits but leaves text over, so the
            // '*' grows until it covers "a.env". Going back to earlier stars is never needed.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left at the end match nothing at all, so "id_rsa*" also takes plain "id_rsa".
    return p == pattern.size();
}

constexpr std::array secret_names{
    ".env",      ".env.*",     "*.env",    "*.pem",      "*.key",       "*.p12",         "*.pfx",
    "*.jks",     "*.keystore", "*.kdbx",   "id_rsa*",    "id_dsa*",     "id_ecdsa*",     "id_ed25519*",
    ".netrc",    "_netrc",     ".pgpass",  ".git-credentials",          "*.gpg",         "secring.*",
    ".htpasswd", "*.ovpn",     "*.ppk",    "credentials", "credentials.*", "*-credentials.json",
};

// Names that say the file is an example of one that holds secrets, or a
// public half: their name holds nothing back (what they hold still can).
constexpr std::array example_ends{".example", ".sample", ".template", ".dist", ".pub"};
// What "credentials.*" is as a secret: data, not a note about them.
constexpr std::array credential_data{".json", ".yml", ".yaml", ".xml", ".csv", ".toml", ".ini",
                                     ".txt",  ".conf", ".cfg",  ".properties", ".db", ".env"};
// Names that hold keys whose content says whether they are private ones.
constexpr std::array key_files{"*.pem", "*.key", "*.gpg"};

bool ends_with_any(std::string_view name, std::span<const char* const> ends) noexcept {
    return std::any_of(ends.begin(), ends.end(), [&](std::string_view end) {
        if (name.size() <= end.size()) return false;
        const std::string_view tail = name.substr(name.size() - end.size());
        return std::equal(tail.begin(), tail.end(), end.begin(), [](char a, char b) { return lower(a) == lower(b); });
    });
}

bool secret_by_name(std::string_view name, std::string_view content) {
    const auto matched = [&](std::string_view pattern) { return matches(pattern, name); };
    if (std::none_of(secret_names.begin(), secret_names.end(), matched)) return false;
    // GnuPG's secret keyring holds private keys whatever its first packet.
    if (matches("secring.*", name)) return true;
    if (ends_with_any(name, example_ends)) return false;
    if (matches("credentials.*", name) && !ends_with_any(name, credential_data)) return false;
    // A certificate, a public key or keyring under a key file's name.
    if (std::any_of(key_files.begin(), key_files.end(), matched) && only_public_keys(content)) return false;
    return true;
}

// git's own markers, each at the start of a line, as a whole block: an
// opening one, then the middle one, then a closing one. Half of one is a
// Markdown heading underlined with '=', or a tutorial quoting a marker.
bool holds_conflict_markers(std::string_view text) noexcept {
    int stage = 0;  // 0: none seen, 1: opened, 2: past the middle
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto marker = [&](std::string_view m) {
            return line.starts_with(m) && (line.size() == m.size() || line[m.size()] == ' ');
        };
        if (marker("<<<<<<<"))
            stage = 1;
        else if (stage == 1 && line == "=======")
            stage = 2;
        else if (stage == 2 && marker(">>>>>>>"))
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::optional<HoldBack> content_hold_back(std::string_view content) noexcept {
    if (find_secret(content)) return HoldBack::SecretContent;
    if (holds_conflict_markers(content)) return HoldBack::ConflictMarkers;
    return std::nullopt;
}

std::optional<HoldBack> hold_back(const CandidateFile& file, std::uint64_t size_limit) noexcept {
    const std::string_view name = detail::base_name(file.path);
    try {
        if (secret_by_name(name, file.content)) return HoldBack::SecretName;
    } catch (...) {
        return HoldBack::SecretName;  // out of memory: the safe side
    }
    if (file.size > size_limit && !file.lfs) return HoldBack::TooLarge;
    if (file.content_held) return file.content_held;
    return content_hold_back(file.content);
}

std::string_view hold_back_text(HoldBack why) noexcept {
    switch (why) {
        case HoldBack::SecretName: return "its name is one that secrets go by";
        case HoldBack::SecretContent: return "it holds a private key, a password or an access token";
        case HoldBack::TooLarge: return "it is larger than kiv's limit for one file, and no LFS filter takes it";
        case HoldBack::ConflictMarkers: return "it holds conflict markers";
    }
    return "held back";
}

// The length checks ask for something besides the fixed characters: "#a#" is an editor file, while
// "##", "~$" and ".#" are not.
bool is_editor_file(std::string_view name) noexcept {
    return matches(".~lock.*#", name) || matches(".*.swp", name) || matches(".*.swo", name) ||
           matches(".*.swx", name) || (name.starts_with("~$") && name.size() > 2) ||
           (name.size() > 2 && name.starts_with('#') && name.ends_with('#')) ||
           (name.starts_with(".#") && name.size() > 2);
}

bool is_leftover(std::string_view name) noexcept {
    constexpr std::array<const char*, 12> patterns{
        "*~", "*.orig", "*.rej", "*.bak", "*.tmp", ".DS_Store", "Thumbs.db", "ehthumbs.db", "desktop.ini",
        ".*.kate-swp", "*.swp", "*.swo"};
    if (is_editor_file(name)) return true;
    if (std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return name.size() > 1 && matches(p, name); }))
        return true;
    // A merge tool's copies: "notes_BACKUP_1234.md", "_BASE_", "_LOCAL_",
    // "_REMOTE_", each with the tool's process number.
    for (std::string_view kind : {"_BACKUP_", "_BASE_", "_LOCAL_", "_REMOTE_"}) {
        const auto at = name.find(kind);
        if (at == std::string_view::npos) continue;
        std::size_t digits = at + kind.size();
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
        if (digits > at + kind.size() && (digits == name.size() || name[digits] == '.')) return true;
    }
    return false;
}

bool is_kiv_copy(std::string_view name) noexcept {
    // What restore names a copy: the stem, " (your copy)" or " (your copy
    // N)", the extension.
    constexpr std::string_view label = " (your copy";
    const auto at = name.rfind(label);
    if (at == std::string_view::npos || at == 0) return false;
    std::size_t i = at + label.size();
    if (i < name.size() && name[i] == ' ') {
        const std::size_t digits = ++i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        if (i == digits) return false;
    }
    if (i >= name.size() || name[i] != ')') return false;
    const std::string_view rest = name.substr(i + 1);
    // The extension is what followed the name's last dot: one dot at most.
    return rest.empty() || (rest.front() == '.' && rest.find('.', 1) == std::string_view::npos &&
                            rest.find(' ') == std::string_view::npos);
}

// Builds the lock names that editors would use for `name` and looks for them among `beside`. These
// comparisons are exact and respect case, unlike the patterns in is_editor_file.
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
            // "~$port.docx" leaves "port.docx", which ends "report.docx" with 2 characters
            // missing, so that file counts as open. The subtraction cannot wrap, because ends_with
            // has shown that the rest is no longer than the name.
            if (!rest.empty() && name.ends_with(rest) && name.size() - rest.size() <= 2) return true;
        }
    }
    return false;
}

bool is_kivs_commit(std::string_view message) noexcept {
    while (message.ends_with('\n')) message.remove_suffix(1);
    // Trailers stand in the last paragraph; a line quoted in the body above
    // it makes no commit kiv's.
    const std::size_t gap = message.rfind("\n\n");
    std::string_view last = gap == std::string_view::npos ? std::string_view() : message.substr(gap + 2);
    while (!last.empty()) {
        const std::size_t end = std::min(last.find('\n'), last.size());
        if (last.substr(0, end).starts_with(commit_trailer)) return true;
        last.remove_prefix(std::min(end + 1, last.size()));
    }
    return false;
}

bool is_kivs_subject(std::string_view subject) noexcept {
    constexpr std::string_view start = "kiv: ";
    if (!subject.starts_with(start)) return false;
    subject.remove_prefix(start.size());
    const std::size_t digits = std::min(subject.find_first_not_of("0123456789"), subject.size());
    if (digits == 0) return false;
    const bool one = subject.substr(0, digits) == "1";
    subject.remove_prefix(digits);
    const std::string_view noun = one ? " file from " : " files from ";
    return subject.starts_with(noun) && subject.size() > noun.size();
}

// Checks run from the branch itself to where its pushes would go, and the first that fails is the
// answer. Unset upstream and push settings raise no objection.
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
    // The branch's own push remote overrides the general default, so the default matters only when
    // the former is unset.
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
            if (f.own_rebase)
                return "kiv's rebase, stopped on a conflict, is under way; kiv shares once it is finished";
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
        case ShareFailure::SigningFailed:
        case ShareFailure::HeldBack: return ShareResponse::SayOnce;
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
