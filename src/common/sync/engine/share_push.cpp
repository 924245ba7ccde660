#include <kiv/sync/share.hpp>

#include <algorithm>
#include <system_error>

#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/actions.hpp>
#include <kiv/sync/worktree_key.hpp>
#include <kiv/text/timestamp.hpp>
#include <kiv/text/shown.hpp>
#include <kiv/text/text.hpp>

#include "settings_store/store_internal.hpp"
#include "sync/engine/query.hpp"
#include "sync/policy/common.hpp"
#include "sync/policy/outcome.hpp"
#include "sync/repo/git_dir.hpp"
#include "sync/repo/worktree_state.hpp"
#include "sync/engine/share_internal.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Shared with the other files of a shared branch's work.
using detail::git_said_no;
using detail::nonzero;
using detail::share_failed;

bool says(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What a push's porcelain line for the branch says went wrong: its summary
// ("[rejected]", "[remote rejected]") and git's reason in brackets.
std::optional<ShareError> push_refused(const GitOutput& out) {
    for (std::size_t at = 0; at < out.out.size();) {
        const auto end = std::min(out.out.find('\n', at), out.out.size());
        const std::string_view line = std::string_view(out.out).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("!\t")) continue;
        const auto reason_at = line.find(" (");
        const std::string reason(reason_at == std::string_view::npos
                                     ? std::string_view()
                                     : line.substr(reason_at + 2, line.size() - reason_at - 3));
        // Two pushes at once: origin's branch moved between what it told
        // this push and the update, and the update lost the race. Only
        // git's own words count: a hook's reason may well say "locked".
        if (says(line, "[remote rejected]") &&
            (says(reason, "cannot lock ref") || says(reason, "failed to lock") ||
             says(reason, "failed to update ref")))
            return ShareError{ShareError::Kind::NotFastForward, std::nullopt,
                              "origin's branch moved while kiv pushed (" + reason + "); kiv pulls first",
                              nonzero(out)};
        if (says(line, "[remote rejected]") || says(line, "[remote failure]")) {
            // The server's own words, as its hooks wrote them.
            std::string words;
            for (std::size_t e = 0; e < out.err.size();) {
                const auto stop = std::min(out.err.find('\n', e), out.err.size());
                const std::string_view l = std::string_view(out.err).substr(e, stop - e);
                if (l.starts_with("remote: ")) words += std::string(l.substr(8)) + "\n";
                e = stop + 1;
            }
            return ShareError{ShareError::Kind::Declined, std::nullopt,
                              words.empty() ? "origin declined the push: " + reason : words, nonzero(out)};
        }
        return ShareError{ShareError::Kind::NotFastForward, std::nullopt,
                          "origin's branch moved since the last pull (" + reason + "); kiv pulls first",
                          nonzero(out)};
    }
    return std::nullopt;
}

bool wanted_credentials(std::string_view err) {
    return says(err, "could not read Username") || says(err, "could not read Password") ||
           says(err, "terminal prompts disabled") || says(err, "Authentication failed") ||
           says(err, "Permission denied (publickey") || says(err, "Host key verification failed");
}

// The commits from the branch's tip back to origin's are all kiv's own,
// made through `memory`, and the person's index stands as kiv left it
// after the newest: each was judged from the bytes it took, origin's tip
// is their first parent, and no conflict entered the index since.
bool only_own_commits(const ShareMemory* memory, const std::string& tip, const std::string& origin_tip,
                      const fs::path& index) {
    if (!memory) return false;
    const auto newest = memory->own.find(tip);
    if (newest == memory->own.end() || !newest->second.index ||
        detail::index_stamp(index) != newest->second.index)
        return false;
    std::string at = tip;
    for (std::size_t walked = 0; walked < memory->own.size(); ++walked) {
        const auto it = memory->own.find(at);
        if (it == memory->own.end()) return false;
        if (it->second.parent == origin_tip) return true;
        at = it->second.parent;
    }
    return false;
}

// What origin now has needs no memory any more; the tip stays, as the next
// commit goes on it.
void forget_pushed(ShareMemory* memory, const std::string& tip) {
    if (!memory) return;
    std::erase_if(memory->own, [&](const auto& entry) { return entry.first != tip; });
}

// What the branch's commits must pass before they go: no conflict left in
// the index, origin's tip among them, and nothing held back in what they
// add.
std::expected<void, ShareError> check_before_push(const PushRequest& request, ShareFacts& facts, const std::string& tip,
                                                  const std::string& origin_tip) {
    const fs::path& top = request.worktree;
    // Conflicts left in the index (a stash pop's) stand with no operation.
    const auto unmerged = detail::git_in(top, {"ls-files", "--unmerged"}, request.limit, request.runner);
    if (!unmerged) return git_said_no(unmerged.error(), "read the index");
    facts.unmerged = !unmerged->empty();
    if (facts.unmerged)
        return std::unexpected(ShareError{ShareError::Kind::Refused, ShareRefusal::Unmerged,
                                          share_refusal_text(ShareRefusal::Unmerged, facts)});

    // Level: origin's tip is one of the branch's commits, so the push is a
    // fast-forward unless origin moved since.
    const auto level = detail::git_in(top, {"merge-base", "--is-ancestor", origin_tip, tip}, request.limit,
                                      request.runner);
    if (!level) {
        if (!detail::is_nonzero(level.error())) return git_said_no(level.error(), "compare the branch with origin's");
        return share_failed(ShareError::Kind::NotLevel,
                            "origin's " + shown_name(facts.branch) + " holds commits this branch lacks; kiv pulls first");
    }

    // Whatever kiv would publish passes the same scan: the person's own
    // commits as much as kiv's.
    const auto scanned = scan_commits(top, origin_tip, tip, request.limit, request.size_limit, request.runner);
    if (!scanned) {
        if (scanned.error().git) return git_said_no(*scanned.error().git, "read the commits to push");
        return share_failed(ShareError::Kind::GitFailed, "git could not read the commits to push");
    }
    std::vector<CommittedFile> held;
    for (const CommittedFile& f : *scanned)
        if (f.held) held.push_back(f);
    if (!held.empty()) {
        ShareError error{ShareError::Kind::HeldBack, std::nullopt, held_commits_text(held, "origin/" + facts.branch)};
        error.held = std::move(held);
        return std::unexpected(std::move(error));
    }

    return {};
}

}  // namespace

std::expected<Unpushed, PullError> unpushed_commits(const fs::path& top, const std::string& branch,
                                                    std::chrono::nanoseconds limit, const GitRunner& runner) {
    const auto listed = detail::git_in(
        top, {"log", "-z", "--format=%s", "refs/remotes/origin/" + branch + "..HEAD", "--"}, limit, runner);
    if (!listed) return detail::query_failed(listed.error());
    Unpushed unpushed;
    for (std::string_view text = *listed; !text.empty();) {
        unpushed.subjects.emplace_back(take_field(text, '\0'));
    }
    return unpushed;
}

std::expected<PushReport, ShareError> push_shared(const PushRequest& request) {
    const fs::path& top = request.worktree;
    auto read = read_share_facts(top, request.limit, request.runner, request.memo);
    if (!read) return share_failed(ShareError::Kind::GitFailed, read.error().message, read.error().git);
    ShareFacts& facts = read->facts;
    if (const auto refusal = refuse_share(facts))
        return std::unexpected(ShareError{ShareError::Kind::Refused, refusal, share_refusal_text(*refusal, facts)});
    const auto dirs = detail::locate_git_dirs(top);
    const auto head = dirs ? detail::read_head(*dirs) : std::nullopt;
    const auto fetched = dirs ? detail::read_ref(*dirs, "refs/remotes/origin/" + facts.branch) : std::nullopt;
    if (!head || head->commit.empty() || !fetched)
        return share_failed(ShareError::Kind::GitFailed, "kiv cannot read the branch or origin's tip");
    PushReport report;
    // Nothing to push: a watch's idle tick asks git nothing more.
    if (head->commit == *fetched) return report;
    if (!only_own_commits(request.memory, head->commit, *fetched, dirs->git_dir / "index"))
        if (auto checked = check_before_push(request, facts, head->commit, *fetched); !checked)
            return std::unexpected(std::move(checked.error()));

    const std::string ref = std::string(detail::branch_ref_prefix) + facts.branch;
    // No '+' and no --force of any kind: a push that is not a fast-forward
    // is refused by git itself.
    std::vector<std::string> args{"-c", "core.askPass=", "-C", detail::path_text(top), "push", "--porcelain",
                                  "origin", ref + ":" + ref};
    GitEnvironment env{{"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}, {"SSH_ASKPASS_REQUIRE", "never"}};
    // ssh would ask for a passphrase or a host key's trust on the terminal
    // the watch was started from, and wait there: batch mode fails instead.
    // A way of running ssh the person chose stays theirs.
    if (!read->own_ssh && !detail::environment_variable("GIT_SSH_COMMAND") &&
        !detail::environment_variable("GIT_SSH"))
        env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
    const auto pushed = detail::run_through(request.runner, args, std::nullopt, request.limit, env);
    if (!pushed) {
        if (std::holds_alternative<GitRunError::Timeout>(pushed.error().kind))
            return share_failed(ShareError::Kind::Timeout,
                                "the push did not finish within " + limit_text(request.limit), pushed.error());
        return git_said_no(pushed.error(), "push");
    }
    if (pushed->exit_code != 0) {
        if (auto refused = push_refused(*pushed)) return std::unexpected(std::move(*refused));
        if (wanted_credentials(pushed->err))
            return share_failed(ShareError::Kind::Credentials,
                                "origin asked for credentials, and kiv starts no prompt for them: a credential"
                                " helper or an ssh agent lets kiv push",
                                nonzero(*pushed));
        return git_said_no(nonzero(*pushed), "push");
    }
    report.before = *fetched;
    report.pushed = head->commit;
    // The person may have committed while the push ran: git pushed the
    // branch as it stood then, and the tracking ref says which.
    if (const auto now = detail::read_ref(*dirs, "refs/remotes/origin/" + facts.branch)) report.pushed = *now;
    forget_pushed(request.memory, *report.pushed);
    if (request.record)
        (void)record_action(top, {KivAction::Kind::Push, facts.branch, *report.before, *report.pushed});
    return report;
}

std::expected<void, std::error_code> stop_pushing(const fs::path& top, std::string_view words) {
    const std::string now = now_timestamp();
    return update_worktree_record(worktree_key(top), [&](WorktreeRecord& r) {
        r.push_stopped_ts = now;
        r.push_stopped_reason = std::string(words);
    });
}

std::expected<void, std::error_code> resume_pushing(const fs::path& top) {
    const auto key = worktree_key(top);
    // No record to change is no stop to lift: none is made for it.
    const auto records = load_worktree_records();
    const auto it = records.find(key);
    if (it == records.end() || !it->second.push_stopped_ts) return {};
    return update_worktree_record(key, [](WorktreeRecord& r) {
        r.push_stopped_ts.reset();
        r.push_stopped_reason.reset();
    });
}

PushRound push_round(const PushRequest& request, const std::function<bool()>& pull_again) {
    PushRound round;
    const auto records = load_worktree_records();
    if (const auto it = records.find(worktree_key(request.worktree));
        it != records.end() && it->second.push_stopped_ts) {
        round.stopped = it->second.push_stopped_reason.value_or("");
        return round;
    }
    auto pushed = push_shared(request);
    if (!pushed && decide_share_failure(pushed.error().kind, false) == ShareResponse::PullAndPushAgain) {
        // origin moved while kiv pushed: what arrived comes first, then the
        // push once more.
        if (!pull_again()) {
            round.error = std::move(pushed.error());
            round.response = ShareResponse::Quietly;
            return round;
        }
        round.pushed_again = true;
        pushed = push_shared(request);
    }
    if (pushed) {
        round.pushed = std::move(*pushed);
        return round;
    }
    round.response = decide_share_failure(pushed.error().kind, round.pushed_again);
    round.error = std::move(pushed.error());
    if (round.response == ShareResponse::StopPushing)
        if (const auto stopped = stop_pushing(request.worktree, round.error->message); !stopped)
            round.not_recorded = stopped.error().message();
    return round;
}

}  // namespace kiv
