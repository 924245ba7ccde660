// The watch's half of a shared branch: at each tick, before the pull, a
// commit of the person's settled changes; after it, a push once the branch
// is level with origin. What it says, it says once; what is held back is
// named once. Used by one watch, on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <kiv/sync/change_watch.hpp>
#include <kiv/sync/share.hpp>
#include <kiv/sync/share_wait.hpp>

#include "cli/commands.hpp"

namespace kiv::cli {

class Sharing {
public:
    using Teller = std::function<void(const Event&)>;

    /// `changed` is called, from another thread, when the worktree's files
    /// change while the branch is shared.
    Sharing(const WatchArgs& args, std::filesystem::path top, Teller tell, std::function<void()> changed);

    /// Commits what has settled, when the branch checked out is shared.
    /// Looks at the files only when something changed since the last look,
    /// or a save was left to settle; true when it committed.
    bool commit(LinePrefix prefix);

    /// The branch checked out was shared at the last look.
    [[nodiscard]] bool shared() const { return !shared_.empty(); }

    /// When a save that was left to settle is due for another look.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> due() const { return due_; }

    /// Pushes the branch when it is shared and level with origin.
    /// `pull_again` pulls once more, when origin moved while kiv pushed,
    /// and says whether that pull went through.
    void push(LinePrefix prefix, const std::function<bool()>& pull_again);

private:
    bool say_once(std::string& said, const std::string& text, Priority priority, LinePrefix prefix);
    // Each save that undid a merge of kiv's, said once; `shared` adds that
    // the file waits for the person's next save.
    void say_undone(const std::vector<UndoneMerge>& undone, bool shared, LinePrefix prefix);
    void name_held_back(const ShareLook& look, LinePrefix prefix);
    void name_copies(const ShareLook& look, LinePrefix prefix);
    // Renames whose new name is not shared, said once each.
    void name_renames(const ShareLook& look, LinePrefix prefix);
    void push_failed(const PushRound& round, LinePrefix prefix);
    // A wait that lasts, said at its own pace (remind_now), with its hint.
    void remind(Reminded& memory, Reminder kind, const ShareWait& wait, LinePrefix prefix);
    // Files open in an editor, said once each and again as the wait grows.
    void name_open(const ShareLook& look, LinePrefix prefix);
    [[nodiscard]] Event event(std::string outcome, std::string message) const;

    const WatchArgs& args_;
    std::filesystem::path top_;
    Teller tell_;
    std::function<void()> changed_;
    /// The worktree's changes, told while the branch is shared.
    std::unique_ptr<ChangeWatch> changes_;
    std::optional<std::chrono::system_clock::time_point> due_;
    /// The last look failed or was cut short: the next one looks in full.
    bool look_again_ = true;
    std::chrono::system_clock::time_point last_full_look_{};
    ShareConfigMemo memo_;
    /// When each file to commit was first seen as it is, across looks.
    SettleMemory settle_memory_;
    ShareMemory share_memory_;
    std::string machine_;
    /// The branch shared at the last look; empty when none was.
    std::string shared_;
    std::string commit_said_;
    std::string push_said_;
    /// The files named as held back, each with its rule, while they stay so.
    std::set<std::pair<std::string, HoldBack>> held_named_;
    /// kiv's own copies named as waiting for the person, while they wait.
    std::set<std::string> copies_named_;
    std::set<std::pair<std::string, std::string>> renames_named_;
    /// Staged changes, and a commit of kiv's that cannot go: said again
    /// every few minutes while they last.
    Reminded staged_reminded_;
    Reminded waits_reminded_;
    /// Each file open in an editor, while it stays open.
    std::map<std::string, Reminded, std::less<>> open_reminded_;
};

}  // namespace kiv::cli
