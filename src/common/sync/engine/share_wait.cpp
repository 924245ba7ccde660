/*
 * Explains to the person why their saves are not going out, and decides how often to say so. One
 * reason is staged changes, read from a look already taken; the other is a commit of kiv's that
 * has not reached origin, found through the watch's memory or git's log and then matched with the
 * worktree record and origin's fetched tip. Both come back as a ShareWait with a text and a hint,
 * or as nothing when there is nothing to tell. remind_now keeps its state in a Reminded the caller
 * holds between calls.
 */
#include <kiv/sync/share_wait.hpp>

#include <algorithm>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/share_rules.hpp>
#include <kiv/sync/worktree_key.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "sync/engine/query.hpp"
#include "sync/repo/git_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path as a shell reads it back, for a command the person copies.
std::string shell_word(std::string_view path) {
    // Only listed characters go unquoted; anything else, such as a space, '~' or a byte outside
    // ASCII, gets the whole path quoted. An empty path is quoted too, or it would vanish from the
    // command.
    const bool plain = !path.empty() && path.front() != '-' && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
               c == '_' || c == '-' || c == '+' || c == ',' || c == '@' || c == '%';
    });
    if (plain) return std::string(path);
    std::string word = "'";
    // Nothing can be escaped inside single quotes, so a quote in the path closes them, adds an
    // escaped one and opens them again: it's becomes 'it'\''s'.
    for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The newest commit of kiv's among those of HEAD that origin's tip lacks.
std::expected<std::optional<std::string>, PullError> newest_own_unpushed(const fs::path& top,
                                                                         const std::string& origin_ref,
                                                                         std::chrono::nanoseconds limit,
                                                                         const GitRunner& runner) {
    // The id takes the first line and the message the rest, with a NUL between commits because
    // messages span lines. git lists newest first, so the first match is the answer.
    const auto listed = detail::git_in(top, {"log", "-z", "--format=%H%n%B", origin_ref + "..HEAD", "--"}, limit, runner);
    if (!listed) return detail::query_failed(listed.error());
    for (std::string_view text = *listed; !text.empty();) {
        const std::string_view one = take_field(text, '\0');
        const std::size_t line = std::min(one.find('\n'), one.size());
        if (is_kivs_commit(one.substr(std::min(line + 1, one.size())))) return std::string(one.substr(0, line));
    }
    return std::nullopt;
}

}  // namespace

std::optional<ShareWait> staged_wait(const ShareLook& look) {
    ShareWait wait;
    for (const auto& c : look.files)
        if (c.staged) wait.files.push_back(c.path);
    if (wait.files.empty()) return std::nullopt;
    const bool one = wait.files.size() == 1;
    wait.text = "sharing waits: you have staged changes ('git add') to " + shown_names(wait.files) +
                " and not committed them, and kiv commits none of your saves until you do";
    std::string words;
    // The command gets the real path through shell_word, not the form made for display, so that it
    // still names the file when pasted.
    for (const auto& f : wait.files) words += " " + shell_word(f);
    wait.hint = "commit " + std::string(one ? "it" : "them") + " yourself ('git commit'), or unstage " +
                (one ? "it" : "them") + " with 'git restore --staged" + words + "': kiv then shares your saves again";
    return wait;
}

// The reasons are tried in order and the first that holds is told: a stopped push, a waiting pull,
// then changes on origin not taken in. An empty result means nothing needs telling; an error means
// a git query failed.
std::expected<std::optional<ShareWait>, PullError> own_commit_waits(const fs::path& top, const std::string& branch,
                                                                    std::chrono::nanoseconds limit,
                                                                    const GitRunner& runner, const ShareMemory* memory) {
    const std::string origin_ref = "refs/remotes/origin/" + branch;
    const auto dirs = detail::locate_git_dirs(top);
    const auto fetched = dirs ? detail::read_ref(*dirs, origin_ref) : std::nullopt;
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    // Nothing on origin yet, or the branch at its tip: nothing of kiv's can
    // wait behind it.
    if (!fetched || (head && head->commit == *fetched)) return std::nullopt;
    // A watch's own commits, one on the other from origin's tip: kiv's, and
    // ahead only; the record alone can stop them.
    bool ahead_by_own = false;
    if (memory && head && !head->commit.empty()) {
        // Follows parents from HEAD: with C on B on A and origin at A, two steps reach A and the
        // branch counts as ahead by kiv's commits. A commit missing from the memory ends the walk
        // short of origin, and git is asked instead. The step limit ends it even if the entries
        // formed a ring.
        std::string at = head->commit;
        for (std::size_t steps = 0; steps < memory->own.size() && at != *fetched; ++steps) {
            const auto it = memory->own.find(at);
            if (it == memory->own.end()) break;
            at = it->second.parent;
        }
        ahead_by_own = at == *fetched;
    }
    std::optional<std::string> own;
    if (ahead_by_own) {
        // HEAD differs from origin's tip here, so the walk took at least one step and HEAD itself
        // is in the memory: it is the newest of kiv's commits.
        own = head->commit;
    } else {
        auto found = own_commit_unpushed(top, branch, limit, runner);
        if (!found) return std::unexpected(found.error());
        own = std::move(*found);
    }
    if (!own) return std::nullopt;

    std::string why;
    std::string hint;
    const auto records = load_worktree_records();
    const auto record = records.find(worktree_key(top));
    // Comes first because push_round pushes nothing while this stop stands, even when the branch
    // is simply ahead.
    if (record != records.end() && record->second.push_stopped_ts) {
        why = "origin refused it (" + shown_name(record->second.push_stopped_reason.value_or("")) + ")";
        hint = refused_push_hint();
    } else if (record != records.end() && record->second.state == WorktreeState::Waiting) {
        why = "the pull of origin's changes waits for you";
        hint = "'kiv status' tells what the pull waits on";
    } else if (ahead_by_own) {
        return std::nullopt;  // the next push takes them
    } else {
        // Counts commits origin's tracking ref has and HEAD lacks, so it knows only what the last
        // fetch brought.
        const auto behind = detail::git_in(top, {"rev-list", "--count", "HEAD.." + origin_ref, "--"}, limit, runner);
        if (!behind) return detail::query_failed(behind.error());
        if (*behind == "0") return std::nullopt;  // ahead only: the next push takes it
        why = "origin has changes this machine has not taken in yet, and it goes after them";
        hint = "kiv takes origin's changes in at its next pull, and then pushes";
    }
    ShareWait wait;
    // True only for the last reason above, recognised by how its hint begins. Rewording that hint,
    // or starting another with the same words, changes this flag. It must be read before the hint
    // is moved out below.
    wait.passing = hint.starts_with("kiv takes");
    // Holds a commit id here, where staged_wait puts paths.
    wait.files = {*own};
    wait.text = "kiv's commit " + short_commit(*own) + " waits to go to origin: " + why +
                "; nothing goes out from this machine, and kiv commits nothing more until it has gone: your later"
                " saves wait in the files and go with it";
    wait.hint = std::move(hint);
    return wait;
}

// Without a tracking ref the range would name something git cannot resolve and the log would fail,
// so a branch not yet on origin gives an empty result.
std::expected<std::optional<std::string>, PullError> own_commit_unpushed(const fs::path& top,
                                                                         const std::string& branch,
                                                                         std::chrono::nanoseconds limit,
                                                                         const GitRunner& runner) {
    const std::string origin_ref = "refs/remotes/origin/" + branch;
    const auto dirs = detail::locate_git_dirs(top);
    if (!dirs || !detail::read_ref(*dirs, origin_ref)) return std::nullopt;
    return newest_own_unpushed(top, origin_ref, limit, runner);
}

std::string refused_push_hint() {
    return "when origin refused a file in kiv's own commits, 'kiv share without FILE' commits the rest again"
           " without it and pushes again (the file stays in your worktree, uncommitted); when it refused"
           " something else, such as your credentials, 'kiv share on' pushes again once that is fixed";
}

// Time from the first reminder until the next is due, when `said` have been given. Staged and
// NothingGoesOut fall at 0, 5 and 10 minutes; OpenInEditor at 0, 30 minutes, 3 h 30 and 6 h 30.
std::chrono::seconds say_at(Reminder kind, unsigned said) noexcept {
    switch (kind) {
        case Reminder::Staged:
        case Reminder::NothingGoesOut: return std::chrono::seconds(5min) * said;
        case Reminder::OpenInEditor:
            // `said` is unsigned, so without this line said - 1 would wrap around to a huge
            // number.
            if (said == 0) return 0s;
            return std::chrono::seconds(30min) + std::chrono::seconds(3h) * (said - 1);
    }
    return 0s;
}

// True means the caller should speak now, and the reminder is already counted as given. A new key
// starts over and is due at once, since say_at gives zero for none said. `since` stays at the
// first reminder, because say_at measures from there and not from the latest one.
bool remind_now(Reminded& memory, Reminder kind, const std::string& key, std::chrono::system_clock::time_point now) {
    if (memory.key != key || memory.said == 0) memory = Reminded{key, now, 0};
    if (now - memory.since < say_at(kind, memory.said)) return false;
    ++memory.said;
    return true;
}

}  // namespace kiv
