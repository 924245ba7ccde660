#include "sync/engine/stash_entry.hpp"

#include "sync/policy/common.hpp"

namespace kiv::detail {

namespace {

enum class Dropped { Ours, Theirs, Not };

Dropped drop_once(const StashGit& git, std::string_view id) {
    const auto listed = git({"stash", "list", "--format=%H"});
    if (!listed) return Dropped::Not;
    const auto name = stash_name_in(*listed, id);
    if (!name) return Dropped::Not;
    const auto dropped = git({"stash", "drop", *name});
    if (!dropped) return Dropped::Not;
    // "Dropped refs/stash@{N} (<id>)".
    const std::size_t open = dropped->rfind('(');
    const std::size_t close = dropped->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return Dropped::Ours;
    const std::string gone = dropped->substr(open + 1, close - open - 1);
    if (gone == id || gone.size() != id.size()) return Dropped::Ours;
    const auto subject = git({"log", "-1", "--format=%s", gone});
    // Back where stashes go, on top: nothing of it is lost.
    (void)git({"stash", "store", "-m", subject.value_or("kept by kiv"), gone});
    return Dropped::Theirs;
}

}  // namespace

bool drop_stash_entry(const StashGit& git, std::string_view id) {
    // A person who stashes again and again in that moment keeps winning;
    // kiv's entry then stays, named, rather than the loop going on.
    for (int tries = 0; tries < 3; ++tries) {
        const Dropped d = drop_once(git, id);
        if (d != Dropped::Theirs) return d == Dropped::Ours;
    }
    return false;
}

}  // namespace kiv::detail
