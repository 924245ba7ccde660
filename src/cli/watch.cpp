// kiv watch: rounds of a wait, a commit of what settled on a shared branch,
// a pull once edits have settled and a push, in the order and with the gates
// plan_tick gives them; this file carries each step out. A person's requests
// (stop, sync now) are served on a thread of their own; events told once, as
// words, JSON lines or a command of the person's own.
#include <algorithm>
#include <iostream>
#include <random>
#include <limits>
#include <memory>

#include <kiv/git/run_git.hpp>
#include <kiv/sync/awake_watch.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/sync/describe.hpp>
#include <kiv/sync/failure_rules.hpp>
#include <kiv/sync/pull.hpp>
#include <kiv/sync/restore.hpp>
#include <kiv/sync/schedule.hpp>
#include <kiv/sync/tick.hpp>
#include <kiv/sync/transfer_progress.hpp>
#include <kiv/text/timestamp.hpp>
#include <kiv/sync/watch_lock.hpp>
#include <kiv/sync/worktree.hpp>
#include <kiv/text/text.hpp>

#include "cli/commands.hpp"
#include "cli/notify.hpp"
#include "cli/platform.hpp"
#include "cli/watch_sharing.hpp"
#include "cli/signals.hpp"
#include "cli/watch.hpp"

namespace kiv::cli {
namespace {

using std::chrono::sys_seconds;

// A person's notification command gets this long; it must not hold the watch.
constexpr std::chrono::seconds exec_limit{30};

// How soon a failing watch sees that the person's own pull went through.
constexpr std::chrono::seconds person_pull_check{5};

std::string wait_reason_text(const TickStep& wait, const WorktreeRecord& record) {
    const std::string when =
        local_time(wait.next_pull) + " (in " + span_text(wait.next_pull - now_seconds()) + ")";
    if (wait.reason == WaitReason::Failing)
        return "origin says the repository does not exist; trying once a day, next at " + when;
    return "after " + plural(record.consecutive_failures, "failure", "failures") +
           " in a row, the next pull is at " + when;
}

// One watch of one worktree: what it has said already, so each wait is
// announced once, and when it last attempted a pull.
struct Watch {
    const WatchArgs& args;
    Requests& requests;
    std::optional<sys_seconds> last_attempt;
    bool look_now = false;
    std::string said;
    bool told_not_recorded = false;
    /// The worktree's top, as found when the watch started.
    std::filesystem::path top = {};
    /// The commit and push of a shared branch.
    Sharing sharing;
    /// When each file that also arrived was first seen as it is, across
    /// ticks: a file stamped ahead of the clock settles all the same.
    std::shared_ptr<SettleMemory> settle_memory = std::make_shared<SettleMemory>();
    /// Lock collisions in a row: each tried again within seconds, until
    /// the lock has stood too long for another git to be at work.
    std::uint32_t lock_collisions = 0;
    /// Failures before a pull could start, and the last one said: such a
    /// failure follows the retry schedule and is said once.
    StartFailures start_failures = {};
    std::string start_failure_said = {};
    /// The worktree's key in the records.
    std::string key = {};
    /// The last failure was on the way to origin (no answer, a host not
    /// found): waking, a network's return or a save may have cured it.
    bool origin_unreachable = false;
    /// What of the events reaches the person's desktop.
    Notifier notifier{args.notify};

    // Names the entries kiv left in the worktree, when there are any: work
    // set aside is said, not left to be found.
    static void say_set_aside(const std::filesystem::path& top, std::string_view opening) {
        const auto entries = set_aside_entries(top, query_limit);
        if (!entries || entries->empty()) return;
        std::cerr << level(Priority::Notice) << LinePrefix{true} << opening << entries->front().name
                  << (entries->size() > 1 ? " and " + std::to_string(entries->size() - 1) + " more" : std::string())
                  << "; 'kiv restore' lists " << (entries->size() > 1 ? "them" : "it") << std::endl;
    }

    // Says `text` once for as long as it stays the same.
    bool say_once(const std::string& text) {
        if (text == said) return false;
        said = text;
        if (!args.pull.json)
            std::cerr << level(Priority::Notice) << LinePrefix{true} << shown_text(text) << std::endl;
        return true;
    }

    // Waits until `until` or a request; false when asked to stop. A wake,
    // a network's return, a save or the person's own pull ends the wait
    // with a look where respond_to_nudge says so; `record` is the one the
    // round was planned from.
    bool sleep_until(std::chrono::system_clock::time_point until, const WorktreeRecord& record) {
        const bool failing = record.state == WorktreeState::Retrying || record.state == WorktreeState::Failing;
        for (;;) {
            // While failing, a pull of the person's is looked for every few
            // seconds in the record it leaves: it ends the back-off.
            const auto slice = failing ? std::min(until, std::chrono::system_clock::now() + person_pull_check) : until;
            const Request r = requests.wait_until(slice);
            if (r == Request::Stop) return false;
            if (r == Request::SyncNow) return look_now = true;
            if (r == Request::Changed) {
                if (respond_to_nudge(Nudge::Saved, record.state, origin_unreachable) == NudgeResponse::LookNow)
                    look_now = true;
                return true;
            }
            const Nudge nudge = r == Request::Awake ? Nudge::Awake : Nudge::PersonPulled;
            if (r == Request::None) {
                if (std::chrono::system_clock::now() >= until) return true;
                if (!person_pulled(record)) continue;
            }
            switch (respond_to_nudge(nudge, record.state, origin_unreachable)) {
                case NudgeResponse::KeepSchedule: continue;
                case NudgeResponse::LookNow: return look_now = true;
                case NudgeResponse::LookAfterJitter:
                    if (requests.wait_until(std::chrono::system_clock::now() + awake_jitter()) == Request::Stop)
                        return false;
                    return look_now = true;
            }
        }
    }

    // The record's last success moved since the round was planned: a pull
    // of the person's went through.
    bool person_pulled(const WorktreeRecord& planned) const {
        const auto records = load_worktree_records();
        const auto it = records.find(key);
        return it != records.end() && it->second.last_success_ts && it->second.last_success_ts != planned.last_success_ts;
    }

    WatchInputs inputs(const WorktreeRecord& record) const {
        WatchInputs in{.record = record, .last_attempt = last_attempt, .now = now_seconds()};
        in.interval = args.interval;
        in.settle = args.settle;
        in.sync_now = look_now;
        return in;
    }

    // The event as a JSON line, and to the person's command.
    void tell(const Event& e) {
        notifier.hear(e);
        if (args.pull.json) std::cout << event_json(e) << std::endl;
        if (!args.exec || !exec_hears_of(e.outcome)) return;
        const auto ran = run_shell_command(*args.exec, exec_limit, exec_environment(e));
        if (!ran)
            std::cerr << level(Priority::Warning) << LinePrefix{true} << "kiv: warning: --exec command failed: "
                      << (std::holds_alternative<GitRunError::Timeout>(ran.error().kind)
                              ? "it gave no answer within " + limit_text(exec_limit)
                              : describe_reason(failure_reason_text(ran.error())).headline)
                      << std::endl;
    }

    static std::string failure_reason_text(const GitRunError& e) {
        if (const auto* nz = std::get_if<GitRunError::Nonzero>(&e.kind))
            return nz->stderr_text.empty() ? "exit status " + std::to_string(nz->exit_code) : nz->stderr_text;
        return std::holds_alternative<GitRunError::SpawnFailed>(e.kind) ? "it could not be started" : "";
    }

    void failed(const PullTarget& target, PullError error, LinePrefix prefix) {
        warn_not_recorded(error.done, LinePrefix{true}, told_not_recorded);
        // Changes of the person's that collide with what arrived are left to
        // kiv's next commit only where that commit surely takes them.
        bool left_to_commit = false;
        if (sharing.shared() && error.kind == PullError::Kind::WaitingForEdits && !error.edited_at) {
            const auto look = look_at_share(top, query_limit, large_file_limit, nullptr, nullptr, true);
            left_to_commit = look && commits_take(*look, error.conflicts);
        }
        const WatchFailureDecision d = decide_watch_failure(error, args.pull.branch.has_value(), left_to_commit);
        if (d.response == WatchResponse::RetrySoon) return retry_soon(target, error, prefix);
        if (d.response == WatchResponse::LeftToCommit) return;
        origin_unreachable = d.response == WatchResponse::Report && is_origin_unreachable(error);
        lock_collisions = 0;
        if (d.response == WatchResponse::WaitForSaves) return wait_for_saves(target, error);
        name_stash_entries(target.top, error.done, query_limit);
        if (d.response == WatchResponse::NothingToPull) {
            say_once("nothing to pull while on " + shown_name(target.branch) +
                     ": origin has no such branch");
            return;
        }
        const Event e = failure_event(target, error, Puller::Watch);
        if (d.response == WatchResponse::WaitForPerson) {
            if (!say_once("waiting for you: " + *e.reason)) return;
            if (!args.pull.json) {
                for (const auto& hint : describe_failure(error, context_of(target, error, Puller::Watch)).hints)
                    std::cerr << level(Priority::Notice) << prefix << "hint: " << hint << '\n';
                if (d.says_pull_again)
                    std::cerr << level(Priority::Notice) << prefix
                              << "hint: kiv pulls again when origin moves on, or when you run 'kiv pull'"
                              << std::endl;
            }
        } else {
            said.clear();
            if (!args.pull.json) report_failure(error, context_of(target, error, Puller::Watch), prefix);
        }
        if (d.is_event) tell(e);
    }

    // The rest of a pull that found something new, once edits have settled.
    bool finish(Pull& pull, const PullTarget& target, bool was_well, LinePrefix prefix) {
        while (!pull.finished())
            if (const auto step = pull.next(); !step) return failed(target, step.error(), prefix), false;
        // The pull is done: a stop from here on, once the person has read
        // what arrived, is no stop "after this pull".
        requests.pulling(false);
        said.clear();
        lock_collisions = 0;
        origin_unreachable = false;
        warn_not_recorded(pull.report(), LinePrefix{true}, told_not_recorded);
        // The entry it left named as the person names it, as kiv pull does.
        const PullSummary summary = summarize(target, pull.report(), query_limit);
        Event e = success_event(target, summary, was_well);
        // Conflict markers left for the person are a conflict, as kiv pull
        // says too, however much arrived with them.
        if (summary.report.waits_for_person()) e.outcome = "conflict";
        if (!args.quiet && !args.pull.json) {
            std::cout << prefix << e.message << '\n';
            for (const auto& line : describe_arrivals(summary)) std::cout << prefix << "    " << line << '\n';
            std::cout.flush();
        }
        for (const auto& note : describe_kept(summary.report)) std::cerr << level(Priority::Notice) << prefix << "note: " << note << '\n';
        // The person's rebase is finished: what kiv kept while it stood is
        // said again, not left to be found.
        if (!was_well && !summary.report.kept_before_abort) say_set_aside(target.top, "note: work kiv set aside is still in ");
        tell(e);
        return !summary.report.waits_for_person();
    }

    // One round, as plan_tick orders it for the record as loaded before it,
    // with the failures no pull could record.
    void round(const WorktreeRecord& loaded) {
        const WorktreeRecord record = with_start_failures(loaded, start_failures);
        // A first stop always lets the git under way finish; it says so only
        // once something arrived, so that stopping an idle watch (a logout,
        // a systemctl stop) stays quiet.
        struct Idle {
            Requests& r;
            ~Idle() { r.pulling(false); }
        } idle{requests};
        const LinePrefix prefix{true};
        const TickInputs in{.watch = inputs(record), .commit_due = sharing.due()};
        run_tick(plan_tick(in), [&](const TickStep& step) { return run(step, record, prefix); });
    }

    // A step that ran, and a stop asked for meanwhile: the stop ends the
    // round before the next step's git starts.
    StepOutcome ended(bool went_through) const {
        if (requests.stop_requested()) return StepOutcome::Stopped;
        return went_through ? StepOutcome::WentThrough : StepOutcome::DidNot;
    }

    StepOutcome run(const TickStep& step, const WorktreeRecord& record, LinePrefix prefix) {
        switch (step.kind) {
            case TickStepKind::Wait:
                if (step.said) say_once(wait_reason_text(step, record));
                if (!sleep_until(step.until, record)) return StepOutcome::Stopped;
                // A "sync now" is a round of its own, which looks at once.
                return look_now ? StepOutcome::DidNot : StepOutcome::WentThrough;
            case TickStepKind::Look:
                look_now = false;
                last_attempt = now_seconds();
                return StepOutcome::WentThrough;
            case TickStepKind::Commit: return ended(sharing.commit(prefix));
            case TickStepKind::Pull: return ended(pull(record, prefix));
            case TickStepKind::Push:
                sharing.push(prefix, [&] { return pull(record, prefix) && !requests.stop_requested(); });
                return ended(true);
        }
        return StepOutcome::Stopped;
    }

    // The pull of one tick; true when it went through, or nothing arrived.
    bool pull(const WorktreeRecord& record, LinePrefix prefix) {
        auto target = prepare_pull(args.pull.dir, args.pull.branch, query_limit, false);
        if (!target) {
            if (target.error().kind == PullError::Kind::DetachedHead) {
                say_once("waiting for you: no branch is checked out in " + path_shown(top) +
                         " (a bisect, or a checkout of a tag or commit); kiv pulls once one is");
                return false;
            }
            failed_to_start(target.error(), prefix);
            return false;
        }
        start_failures = {};
        start_failure_said.clear();
        PullOptions options = unattended_pull_options(args.settle);
        options.head_branch = target->head_branch;
        options.settle_memory = settle_memory;
        // A transfer that takes long is said once, with how much arrived.
        LongTransferNote transfer;
        options.progress = [this, &transfer, prefix](std::string_view line) {
            if (const auto note = transfer.heard(line, std::chrono::steady_clock::now());
                note && !args.quiet && !args.pull.json)
                std::cerr << level(Priority::Notice) << prefix << shown_text(*note) << std::endl;
        };
        auto pull = Pull::start({target->top, target->branch, options});
        auto looked = pull ? pull->next() : std::expected<PullStep, PullError>(std::unexpected(pull.error()));
        if (!looked) return failed(*target, looked.error(), prefix), false;
        // Nothing arrived, or a stop came while asking origin: nothing was
        // changed yet, so there is nothing to finish.
        if (pull->finished()) warn_not_recorded(pull->report(), prefix, told_not_recorded);
        if (pull->finished() && pull->report().skipped && !pull->report().not_recorded) recovered(*target, record);
        if (pull->finished()) {
            origin_unreachable = false;
            return lock_collisions = 0, true;
        }
        if (requests.stop_requested()) return false;
        requests.pulling(true);
        // The pull touches no file the person changed unless it also
        // arrived; such a file it leaves alone until it has settled.
        return finish(*pull, *target, record.state == WorktreeState::Ok, prefix);
    }

    // origin answered again after failures, with nothing new: said once,
    // since the record is well from now on. A line of the failures' kind,
    // --quiet or not: it ends what they began.
    void recovered(const PullTarget& target, const WorktreeRecord& record) {
        if (record.state != WorktreeState::Retrying && record.state != WorktreeState::Failing) return;
        said.clear();
        const Event e = recovered_event(target, record.consecutive_failures);
        if (!args.pull.json) std::cerr << level(Priority::Notice) << LinePrefix{true} << e.message << std::endl;
        tell(e);
    }

    // No pull could start (the worktree was deleted, origin removed): the
    // watch keeps to the retry schedule, as after a pull's failures, and
    // says the failure once for as long as it stays the same.
    void failed_to_start(const PullError& error, LinePrefix prefix) {
        origin_unreachable = false;
        if (start_failures.count != std::numeric_limits<std::uint32_t>::max()) ++start_failures.count;
        start_failures.last = now_seconds();
        const PullContext context{args.pull.dir, args.pull.branch.value_or(""), std::nullopt, Puller::Watch};
        const PersonMessage m = describe_failure(error, context);
        if (m.headline == start_failure_said) return;
        start_failure_said = m.headline;
        said.clear();
        print_message(m, prefix);
    }

    // Another git held a ref the pull had to update (the person's own
    // fetch): look again in a moment, saying nothing and counting nothing.
    // A lock that stands through many such looks was left by a git that
    // crashed; that is said once, and the looks go back to the interval.
    void retry_soon(const PullTarget& target, const PullError& error, LinePrefix prefix) {
        requests.pulling(false);
        if (lock_collisions != std::numeric_limits<std::uint32_t>::max()) ++lock_collisions;
        if (looks_again_soon(lock_collisions)) return wait_then_look(std::chrono::system_clock::now() + lock_retry_wait);
        const PersonMessage m = describe_failure(error, context_of(target, error, Puller::Watch));
        if (!say_once("waiting for you: a lock of git's has stood in " + path_shown(target.top) +
                      " through " + std::to_string(lock_retries_soon) + " looks, and no pull can update origin/" +
                      shown_text(target.branch) + " until it goes") ||
            args.pull.json)
            return;
        for (const auto& line : m.details) std::cerr << level(Priority::Notice) << prefix << "    " << line << '\n';
        for (const auto& hint : m.hints) std::cerr << level(Priority::Notice) << prefix << "hint: " << hint << '\n';
        std::cerr.flush();
    }

    // Sleeps until `until`, then has the next round look at once. A save
    // told meanwhile does not end the wait; it is passed on to the loop,
    // which commits it once settled on a shared branch.
    void wait_then_look(std::chrono::system_clock::time_point until) {
        bool saved = false;
        Request r = Request::None;
        while ((r = requests.wait_until(until)) == Request::Changed) {
            saved = true;
            if (std::chrono::system_clock::now() >= until) break;
        }
        if (saved) requests.changed();
        if (r != Request::Stop) look_now = true;
    }

    // A file the person changed also arrived and is still being saved: look
    // again once it has been quiet for the settle period.
    void wait_for_saves(const PullTarget& target, const PullError& error) {
        say_once("waiting for your changes to " + shown_names(error.conflicts) + " in " +
                 path_shown(target.top) + " to settle: origin changed " +
                 (error.conflicts.size() == 1 ? "that file" : "those files") + " too");
        WatchInputs in = inputs(WorktreeRecord{});
        in.arrived = true;
        in.newest_edit = *error.edited_at;
        const WatchDecision d = decide_watch(in);
        requests.pulling(false);
        if (d.action != WatchAction::WaitForEdits) return;
        // Each save would otherwise cost a pull that finds the file still
        // being saved.
        wait_then_look(d.until);
    }
};

}  // namespace

std::expected<std::filesystem::path, PullError> watchable(const WatchArgs& args) {
    // Bad input stops the watch before it starts; later, a worktree that
    // cannot be pulled for a while (the person's own rebase, a bisect on a
    // detached HEAD) is only reported: exit 2 would stop a login service
    // for good.
    const auto first = prepare_pull(args.pull.dir, args.pull.branch, query_limit);
    if (!first && is_bad_input(first.error().kind) && first.error().kind != PullError::Kind::DetachedHead)
        return std::unexpected(first.error());
    if (first) return first->top;
    return find_worktree_top(args.pull.dir, query_limit);
}

int refused(const WatchArgs& args, const PullError& error) {
    return report_failure(error, {args.pull.dir, args.pull.branch.value_or(""), std::nullopt});
}

void say_watch_runs(const std::filesystem::path& top, const WatchHeld& held, std::string_view opening) {
    std::cerr << opening << "kiv watch already runs on " << path_shown(top)
              << (held.pid ? " (process " + std::to_string(*held.pid) + ")" : std::string());
}

std::expected<WatchLock, int> locked(const std::filesystem::path& top) {
    // One watch a worktree: two would each take an arrival the other's
    // --exec never hears of.
    auto lock = take_watch_lock(top);
    if (lock) return std::move(*lock);
    say_watch_runs(top, lock.error(), "kiv: error: ");
    std::cerr << "\nhint: stop that one first, or leave it to keep this worktree in step\n";
    return std::unexpected(exit_usage);
}

void watch_worktree(const WatchArgs& args, const std::filesystem::path& top, Requests& requests) {
    const std::string key = worktree_key(top);
    if (stderr_is_terminal() && !args.pull.json)
        std::cerr << "kiv: watching " << path_shown(top) << ": a look at origin every "
                  << span_text(args.interval) << "; Ctrl-C stops" << std::endl;
    Watch::say_set_aside(top, "kiv set work aside in " + path_shown(top) + " earlier: ");
    Watch watch{args, requests, std::nullopt, false, {}, false, top,
                Sharing(args, top, [&](const Event& e) { watch.tell(e); }, [&requests] { requests.changed(); })};
    watch.key = key;
    while (!watch.requests.stop_requested()) {
        const auto records = load_worktree_records();
        const auto it = records.find(key);
        watch.round(it == records.end() ? WorktreeRecord{} : it->second);
    }
}

// So that many machines waking at once do not all ask in one second.
std::chrono::milliseconds random_awake_jitter() {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> spread(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(awake_jitter_most).count());
    return std::chrono::milliseconds(spread(random));
}

int run_watch(const WatchArgs& args) {
    if (args.all) return watch_added(args);
    if (args.dirs.size() > 1) return watch_named(args);
    WatchArgs one = args;
    if (!args.dirs.empty()) one.pull.dir = args.dirs.front();
    const auto top = watchable(one);
    // Outside any worktree, and none named: the worktrees added.
    if (!top && args.dirs.empty() && top.error().kind == PullError::Kind::NotAWorktree) return watch_added(args);
    if (!top) return refused(one, top.error());
    const auto lock = locked(*top);
    if (!lock) return lock.error();
    RequestHub& hub = RequestHub::install();
    const auto awake = listen_for_wakes(hub);
    watch_worktree(one, *top, *hub.open());
    return exit_ok;
}

}  // namespace kiv::cli
