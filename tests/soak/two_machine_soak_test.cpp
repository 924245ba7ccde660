// Soak: two machines, each a clone of one origin with a person at work in it
// and a real `kiv watch` pulling in the background. Both people edit the same
// few files, saving the way different editors do, commit, push, and when a
// push is rejected run `kiv pull` and resolve what it leaves by keeping both
// sides. Afterwards, with the watches stopped, both machines pull and push
// until they agree with origin: every line either person wrote must then be
// in origin's tree or in a stash entry kiv named to that person. The same
// two machines again with their branch shared: the people only edit, kiv
// commits and pushes for them, and now and then both change the same line
// at once; where kiv shows a collision between the machines in the file,
// the person settles it by editing the file alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/process_ended_posix.hpp"
#include "common/test_support.hpp"
#include "git/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::test::GitOutput;
using kiv::test::read_file;
using kiv::test::write_file;
using Env = std::vector<std::pair<std::string, std::string>>;

// KIV_SOAK_SECONDS runs a longer soak by hand; CI's stays well under a minute.
std::chrono::seconds soak_time() {
    const char* text = std::getenv("KIV_SOAK_SECONDS");
    return text != nullptr ? std::chrono::seconds(std::atoi(text)) : 20s;
}

// KIV_SOAK_VERBOSE prints what every kiv pull and watch said.
bool verbose() { return std::getenv("KIV_SOAK_VERBOSE") != nullptr; }

// KIV_SOAK_TRACE has each watch's gits traced (GIT_TRACE) into its kiv
// home, and each person's saves logged beside it, with the time of day.
bool trace() { return std::getenv("KIV_SOAK_TRACE") != nullptr; }

std::string time_of_day() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%06ld", static_cast<long>(now.tv_sec / 3600 % 24),
                  static_cast<long>(now.tv_sec / 60 % 60), static_cast<long>(now.tv_sec % 60), now.tv_nsec / 1000);
    return text;
}

// KIV_SOAK_SEED varies what the people do from one run to the next.
unsigned seed(unsigned base) {
    const char* text = std::getenv("KIV_SOAK_SEED");
    return base + (text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) * 1000u : 0u);
}

// KIV_SOAK_KEEP names a folder that a failed two-way soak's machines,
// origin and kiv homes are copied into, to be looked at by hand.
void keep_for_a_look(const fs::path& tmp) {
    const char* to = std::getenv("KIV_SOAK_KEEP");
    if (to == nullptr || !::testing::Test::HasFailure()) return;
    std::error_code ec;
    fs::copy(tmp, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    std::cout << "the soak's folder is copied to " << to << (ec ? " (not all of it: " + ec.message() + ")" : "") << '\n';
}

constexpr int shared_files = 4;
constexpr int lines_per_file = 20;
// Far beyond any git or kiv pull here: a run this long is a hang.
constexpr auto hang_limit = 30s;

std::string shared_name(int i) { return "shared-" + std::to_string(i) + ".txt"; }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + '\n';
    return text;
}

bool is_marker(const std::string& line) {
    return line.starts_with("<<<<<<< ") || line.starts_with("||||||| ") || line == "=======" ||
           line.starts_with(">>>>>>> ");
}

bool has_markers(const std::string& text) {
    const auto lines = split_lines(text);
    return std::any_of(lines.begin(), lines.end(), is_marker);
}

// One place where a file holds conflict markers: each side's lines, and
// what the markers call each side.
struct Hunk {
    std::string ours_label, theirs_label;
    std::vector<std::string> ours, theirs;
};

// The marked places of `text`; nothing when its markers do not stand as
// whole places, as in a file caught while it is being written.
std::optional<std::vector<Hunk>> marked_places(const std::string& text) {
    enum class In { Outside, Ours, Base, Theirs } in = In::Outside;
    std::vector<Hunk> hunks;
    for (const auto& line : split_lines(text)) {
        if (line.starts_with("<<<<<<< ")) {
            if (in != In::Outside) return std::nullopt;
            hunks.push_back({line.substr(8), {}, {}, {}});
            in = In::Ours;
        } else if (line.starts_with("||||||| ")) {
            if (in != In::Ours) return std::nullopt;
            in = In::Base;
        } else if (line == "=======") {
            if (in != In::Ours && in != In::Base) return std::nullopt;
            in = In::Theirs;
        } else if (line.starts_with(">>>>>>> ")) {
            if (in != In::Theirs) return std::nullopt;
            hunks.back().theirs_label = line.substr(8);
            in = In::Outside;
        } else if (in == In::Ours) {
            hunks.back().ours.push_back(line);
        } else if (in == In::Theirs) {
            hunks.back().theirs.push_back(line);
        }
    }
    if (in != In::Outside || hunks.empty()) return std::nullopt;
    return hunks;
}

// `text` as a person leaves it who keeps both sides' lines: the marker
// lines go, and so does the common version between them where git shows one.
std::string both_sides_kept(const std::string& text) {
    std::vector<std::string> kept;
    bool in_base = false;
    for (const auto& line : split_lines(text)) {
        if (line.starts_with("||||||| ")) in_base = true;
        if (line == "=======") in_base = false;
        if (!in_base && !is_marker(line)) kept.push_back(line);
    }
    return joined(kept);
}

// The tokens ("[desk-12]") in `lines`.
std::set<std::string> tokens_in(const std::vector<std::string>& lines) {
    std::set<std::string> tokens;
    for (const auto& line : lines)
        for (std::size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1))
            if (const std::size_t close = line.find(']', at); close != std::string::npos)
                tokens.insert(line.substr(at, close - at + 1));
    return tokens;
}

std::size_t occurrences(const std::string& text, const std::string& token) {
    std::size_t n = 0;
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + token.size())) ++n;
    return n;
}

// Now and then both people change the same thing at the same moment: a
// line of the seed text, which both then change, or the end of a file,
// where both add a line. Each person takes the plan up at their next look
// once it is due, a few milliseconds apart.
struct Meeting {
    bool same_line = true;
    int file = 0;
    int line = 0;
};

class Meetings {
public:
    Meetings(Clock::time_point start, unsigned seed) : start_(start), seed_(seed) {}

    [[nodiscard]] Meeting plan(long k) const {
        std::mt19937 random(seed_ + static_cast<unsigned>(k));
        Meeting m;
        m.same_line = std::bernoulli_distribution(0.7)(random);
        m.file = std::uniform_int_distribution<int>(0, shared_files - 1)(random);
        m.line = std::uniform_int_distribution<int>(0, lines_per_file - 1)(random);
        return m;
    }

    // The newest meeting due at `now` once `done` of them are behind: the
    // ones a busy person missed are not made up for.
    [[nodiscard]] std::optional<long> due(long done, Clock::time_point now) const {
        const long k = static_cast<long>((now - start_) / every);
        return k > done ? std::optional(k) : std::nullopt;
    }

private:
    static constexpr auto every = 3s;
    Clock::time_point start_;
    unsigned seed_;
};

std::string tail(const std::string& text, std::size_t n = 3000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

struct Ran : GitOutput {
    bool hung = false;
};

// A program run to its end with `env` added; one that runs past hang_limit
// is ended with its process group, and says so.
Ran run(const std::vector<std::string>& argv, const Env& env = {}) {
    auto p = kiv::detail::Process::spawn(argv, {.env_set = env});
    if (!p) return {{-1, {}, "cannot start " + argv[0]}, false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> hung{false};
    std::thread watchdog([&, group = p->group()] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, hang_limit, [&] { return done; })) {
            hung = true;
            group.terminate(1s);
        }
    });
    auto output = p->communicate({}, 2000ms);
    const auto status = p->wait_exited();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_one();
    watchdog.join();
    p->reap();
    return {{status.value_or(-1), std::move(output.out), std::move(output.err)}, hung.load()};
}

struct Counts {
    int edits = 0;
    int commits = 0;
    int pushes = 0;
    int rejected_pushes = 0;
    int pulls = 0;
    int failed_pulls = 0;
    int rebase_stops = 0;
    int marker_files = 0;
    // Edits made at a meeting of both people: the same line changed, or a
    // line added at the end of the same file.
    int same_line_edits = 0;
    int end_edits = 0;
    // Files a person saved without the markers kiv showed in them.
    int resolutions = 0;
};

// What a machine's files showed of the collisions between the machines,
// seen by its person or by the sampler.
struct MarkerSightings {
    // Each file's marked versions, once each: one for every time kiv
    // wrote markers into it.
    std::set<std::pair<std::string, std::string>> versions;
    std::vector<Hunk> places;
    // Tokens that stood on both sides of a marked place: keeping both
    // sides leaves two copies of each, rightly.
    std::set<std::string> on_both_sides;
    // Marked places whose markers name no machine.
    int unnamed = 0;
};

// One machine: its clone, its kiv home, its watch, and the person at work.
class Machine {
public:
    Machine(const std::string& machine, const fs::path& tmp, const std::string& pulled, int side, unsigned seed)
        : name(machine), dir(tmp / machine), home(tmp / (machine + "-kiv")), branch(pulled), side_(side),
          random_(seed) {
        fs::create_directories(home);
        // The person's name on their commits, in their clone.
        kiv::test::git_ok(dir, {"config", "user.name", name});
        kiv::test::git_ok(dir, {"config", "user.email", name + "@example.invalid"});
    }

    Ran git(std::vector<std::string> args, const Env& env = {}) const {
        args.insert(args.begin(), {"git", "-C", dir.string()});
        return run(args, env);
    }

    // With `json`, the watch tells its events as JSON lines.
    void start_watch(bool json = false) {
        const std::string line = "exec '" + std::string(KIV_CLI) + "' watch " + (json ? "--json " : "") +
                                 "--interval 1s --settle 1s '" +
                                 dir.string() + "' >'" + watch_out().string() + "' 2>'" +
                                 watch_err().string() + "'";
        Env env{{"KIV_HOME", home.string()}};
        if (trace()) env.emplace_back("GIT_TRACE", (home / "git-trace").string());
        auto p = kiv::detail::Process::spawn({"/bin/sh", "-c", line}, {.env_set = env});
        if (!p) throw std::runtime_error("cannot start the watch of " + name);
        watch_.emplace(std::move(*p));
    }

    // The watch's exit status after SIGTERM; -1 when it had not ended
    // within hang_limit and was killed.
    int stop_watch() {
        const auto pid = static_cast<pid_t>(watch_->id());
        ::kill(pid, SIGTERM);
        const auto limit = Clock::now() + hang_limit;
        while (!kiv::test::process_ended(pid) && Clock::now() < limit) std::this_thread::sleep_for(20ms);
        const bool hung = !kiv::test::process_ended(pid);
        if (hung) ::kill(pid, SIGKILL);
        const auto status = watch_->wait_exited();
        watch_->reap();
        watch_.reset();
        return hung ? -1 : status.value_or(-1);
    }

    [[nodiscard]] fs::path watch_out() const { return home / "watch.out"; }
    [[nodiscard]] fs::path watch_err() const { return home / "watch.err"; }
    [[nodiscard]] std::string watch_said() const { return read_file(watch_out()) + read_file(watch_err()); }

    // Takes up the stash entries the watch named since the last look: named
    // by position, an entry is pinned down by its id before the next shifts it.
    void read_watch() {
        const std::string said = watch_said();
        const std::size_t end = said.rfind('\n');
        if (end == std::string::npos || end + 1 <= watch_read_) return;
        note_named(said.substr(watch_read_, end + 1 - watch_read_));
        watch_read_ = end + 1;
    }

    // The person's work until `deadline`: they edit, commit, push, and
    // pull themselves.
    void work(Clock::time_point deadline) {
        try {
            while (Clock::now() < deadline) {
                edit();
                std::this_thread::sleep_for(std::chrono::milliseconds(between_edits_(random_)));
                if (chance(1.0 / 6)) publish();
            }
        } catch (const std::exception& e) {
            problem(std::string("the person stopped: ") + e.what());
        }
    }

    // The person's work on a shared branch until `deadline`: they only
    // edit, and meet the other person's edits where `meetings` says. Markers
    // kiv shows in a file they take out by editing it, never with git;
    // they look for them every few milliseconds.
    void work_shared(Clock::time_point deadline, const Meetings& meetings) {
        try {
            while (Clock::now() < deadline) {
                resolve_markers();
                edit();
                look_about(deadline, std::chrono::milliseconds(between_edits_(random_)), meetings);
                // Now and then a pause to think, long enough for the saves
                // to settle and kiv to commit and push them.
                if (chance(1.0 / 8)) look_about(deadline, std::chrono::milliseconds(1200 + below(1500)), meetings);
            }
        } catch (const std::exception& e) {
            problem(std::string("the person stopped: ") + e.what());
        }
    }

    // Every file where kiv shows markers, saved with both sides' lines and
    // without the markers, as a person does in their editor.
    void resolve_markers() {
        for (int f = 0; f < shared_files; ++f) {
            const std::string name_of = shared_name(f);
            const fs::path path = dir / name_of;
            for (int attempt = 0; attempt < 20; ++attempt) {
                const std::string before = read_file(path);
                if (!has_markers(before)) {
                    torn_.erase(name_of);
                    break;
                }
                if (!marked_places(before) && !torn_for_long(name_of, before)) {
                    // Caught while kiv writes it: looked at again in a moment.
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                saw_markers(name_of, before);
                if (save(path, before, both_sides_kept(before))) {
                    ++counts.resolutions;
                    torn_.erase(name_of);
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    // Records the markers in `text`, the file `file` as it stands, once for
    // each version kiv wrote.
    void saw_markers(const std::string& file, const std::string& text) {
        const auto places = marked_places(text);
        if (!places) return;
        const std::lock_guard lock(mutex_);
        if (!sightings_.versions.emplace(file, text).second) return;
        for (const auto& h : *places) {
            sightings_.places.push_back(h);
            if (h.ours_label.find(" (this machine)") == std::string::npos) ++sightings_.unnamed;
            const auto ours = tokens_in(h.ours), theirs = tokens_in(h.theirs);
            for (const auto& t : ours)
                if (theirs.contains(t)) sightings_.on_both_sides.insert(t);
        }
    }

    [[nodiscard]] MarkerSightings sightings() const {
        const std::lock_guard lock(mutex_);
        return sightings_;
    }

    // Lets kiv commit and push this machine's branch.
    void share() {
        const auto r = run({KIV_CLI, "share", "on", "--yes", dir.string()}, {{"KIV_HOME", home.string()}});
        if (r.status != 0) throw std::runtime_error("kiv share on failed: " + r.out + r.err);
        shared_ = true;
    }

    // A rebase that stands stopped is left to `kiv pull`: a commit now would
    // land on the rebase's detached HEAD, not on the branch.
    void commit() {
        if (rebase_in_progress()) return;
        const auto status = git({"status", "--porcelain", "--untracked-files=no"});
        if (status.status == 0 && status.out.empty()) return;
        // The watch may hold the index for a moment.
        for (int attempt = 0; attempt < 40; ++attempt) {
            const auto r = git({"commit", "-q", "-am", name + " " + std::to_string(counts.commits + 1)});
            if (r.status == 0) {
                ++counts.commits;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        problem("git commit -am kept failing: " + git({"status"}).out);
    }

    // One push; on a rejection, `kiv pull` and what it left resolved.
    bool push() {
        const auto r = git({"push", "-q", "origin", branch});
        if (r.status == 0) {
            ++counts.pushes;
            return true;
        }
        ++counts.rejected_pushes;
        pull();
        return false;
    }

    void pull() {
        // Markers the watch wrote (kiv's own commit taken back into the
        // file, the sides named by machine), before or while this pull ran,
        // were not left by this pull.
        const bool marked_before = !marked_files().empty();
        const auto r = run({KIV_CLI, "pull", dir.string()}, {{"KIV_HOME", home.string()}});
        ++counts.pulls;
        const std::string said = r.out + r.err;
        if (verbose()) std::cout << name + ": kiv pull exited " + std::to_string(r.status) + ":\n" + said;
        note_named(said);
        if (r.hung) problem("kiv pull ran past " + std::to_string(hang_limit.count()) + " s: " + said);
        if (r.status == 1) {
            ++counts.failed_pulls;
            const std::lock_guard lock(mutex_);
            if (pull_failures_.size() < 5) pull_failures_.push_back(said);
        } else if (r.status != 0 && r.status != 3) {
            problem("kiv pull exited " + std::to_string(r.status) + ": " + said);
        }
        bool taken_back_seen = false;
        for (const auto& f : marked_files())
            taken_back_seen = taken_back_seen || read_file(dir / f).find(" (this machine)") != std::string::npos;
        const bool left_something = resolve();
        if (r.status == 0 && left_something && !marked_before && !taken_back_seen)
            problem("kiv pull exited 0 but left a rebase or conflict markers: " + said);
    }

    // Finishes what a pull left by keeping both sides' lines: a stopped
    // rebase is continued, markers in the worktree are committed. True when
    // there was something to resolve.
    bool resolve() {
        bool found = false;
        for (int step = 0; step < 100; ++step) {
            if (rebase_in_progress()) {
                found = true;
                ++counts.rebase_stops;
                const auto unmerged = git({"diff", "--name-only", "--diff-filter=U"});
                for (const auto& f : split_lines(unmerged.out)) strip_markers(dir / f);
                for (const auto& f : marked_files()) strip_markers(dir / f);
                (void)git({"add", "-A", "--", "."});
                const auto cont = git({"rebase", "--continue"}, {{"GIT_EDITOR", "true"}});
                // A commit whose changes origin already holds leaves nothing to continue with.
                if (cont.status != 0 && rebase_in_progress() &&
                    git({"diff", "--name-only", "--diff-filter=U"}).out.empty() && marked_files().empty() &&
                    git({"diff", "--cached", "--quiet"}).status == 0)
                    (void)git({"rebase", "--skip"});
                continue;
            }
            const auto marked = marked_files();
            if (marked.empty()) return found;
            found = true;
            counts.marker_files += static_cast<int>(marked.size());
            for (const auto& f : marked) strip_markers(dir / f);
            commit();
        }
        problem("could not finish the rebase or remove the markers: " + git({"status"}).out);
        return found;
    }

    [[nodiscard]] std::vector<std::string> marked_files() const {
        std::vector<std::string> marked;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".txt" &&
                has_markers(read_file(entry.path())))
                marked.push_back(entry.path().filename().string());
        return marked;
    }

    [[nodiscard]] bool rebase_in_progress() const {
        return fs::exists(dir / ".git" / "rebase-merge") || fs::exists(dir / ".git" / "rebase-apply");
    }

    // Every piece of text in the stash entries kiv named here: each entry's
    // worktree, index and untracked files, whole.
    [[nodiscard]] std::string named_stash_text() const {
        std::string text;
        for (const auto& id : named()) {
            for (const std::string& rev : {id, id + "^2", id + "^3"}) {
                const auto files = git({"ls-tree", "-r", "--name-only", rev});
                if (files.status != 0) continue;
                for (const auto& f : split_lines(files.out)) text += git({"show", rev + ":" + f}).out + '\n';
            }
        }
        return text;
    }

    [[nodiscard]] std::vector<std::string> named() const {
        const std::lock_guard lock(mutex_);
        return {named_.begin(), named_.end()};
    }
    [[nodiscard]] std::vector<std::string> problems() const {
        const std::lock_guard lock(mutex_);
        return problems_;
    }
    [[nodiscard]] std::vector<std::string> pull_failures() const {
        const std::lock_guard lock(mutex_);
        return pull_failures_;
    }

    const std::string name;
    const fs::path dir;
    const fs::path home;
    const std::string branch;
    Counts counts;
    // Every token this person saved into a shared file, each written once.
    std::vector<std::string> ledger;

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void problem(std::string text) {
        const std::lock_guard lock(mutex_);
        problems_.push_back(name + ": " + std::move(text));
    }

    // Whether `text`, markers that do not stand as whole places, has stood
    // so for long: then no write of kiv's is under way, and it is told.
    bool torn_for_long(const std::string& file, const std::string& text) {
        const auto now = Clock::now();
        auto [at, fresh] = torn_.try_emplace(file, text, now);
        if (!fresh && at->second.first != text) at->second = {text, now};
        if (now - at->second.second < 3s) return false;
        problem("markers in " + file + " stood unmatched for 3 s:\n" + tail(text, 600));
        return true;
    }

    // Waits `how_long`, looking every few milliseconds for markers to take
    // out and for a meeting that is due.
    void look_about(Clock::time_point deadline, Clock::duration how_long, const Meetings& meetings) {
        const auto until = std::min(deadline, Clock::now() + how_long);
        while (Clock::now() < until) {
            resolve_markers();
            if (const auto k = meetings.due(meetings_done_, Clock::now())) {
                meet(meetings.plan(*k));
                meetings_done_ = *k;
            }
            std::this_thread::sleep_for(3ms);
        }
    }

    // This person's side of a meeting: a token on the planned seed line, or
    // a line of its own at the end of the file.
    void meet(const Meeting& plan) {
        const fs::path path = dir / shared_name(plan.file);
        const std::string seed = "file " + std::to_string(plan.file) + " line " + std::to_string(plan.line);
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::string before = read_file(path);
            if (before.empty() || has_markers(before)) {
                resolve_markers();
                std::this_thread::sleep_for(5ms);
                continue;
            }
            auto lines = split_lines(before);
            const std::string token = "[" + name + "-" + std::to_string(++tokens_) + "]";
            if (plan.same_line) {
                const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l == seed || l.starts_with(seed + " ");
                });
                if (line == lines.end()) return;
                *line += " " + token;
            } else {
                lines.push_back(token);
            }
            if (save(path, before, joined(lines))) {
                ledger.push_back(token);
                ++counts.edits;
                ++(plan.same_line ? counts.same_line_edits : counts.end_edits);
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Appends a new token to a random line, or inserts it as a line of its
    // own, so that no edit ever removes what either person wrote. Most edits
    // land in this machine's half of a file, the rest anywhere, where the
    // other machine's may meet them.
    void edit() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const fs::path path = dir / shared_name(below(shared_files));
            if (!fs::exists(path)) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const std::string before = read_file(path);
            // On a shared branch the person takes markers out before
            // anything else; a file caught empty is being written.
            if (shared_ && (before.empty() || has_markers(before))) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            auto lines = split_lines(before);
            if (lines.empty()) lines.emplace_back();
            const int n = static_cast<int>(lines.size());
            const int half = std::max(1, n / 2);
            const int at = chance(0.75) ? (side_ == 0 ? below(half) : n - half + below(half)) : below(n);
            // Markers of a rebase the watch left stopped are not a person's lines.
            if (is_marker(lines[static_cast<std::size_t>(at)])) continue;
            const std::string token = "[" + name + "-" + std::to_string(++tokens_) + "]";
            if (chance(0.7))
                lines[static_cast<std::size_t>(at)] += " " + token;
            else
                lines.insert(lines.begin() + at + 1, token);
            if (save(path, before, joined(lines))) {
                ledger.push_back(token);
                ++counts.edits;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        problem("no edit could be saved 50 times in a row");
    }

    // Saves `after` as one of three editors would, unless the file no longer
    // holds `before` (a pull wrote it since it was read): then, as an editor
    // that notices a file changed on disk, it writes nothing.
    bool save(const fs::path& path, const std::string& before, const std::string& after) {
        const std::string began = trace() ? time_of_day() : std::string();
        const int style = below(3);
        const bool saved = save_as(style, path, before, after);
        if (trace()) {
            // Each save, with the tokens it added, beside the watch's git trace.
            std::string added;
            const auto had = tokens_in(split_lines(before));
            for (const auto& t : tokens_in(split_lines(after)))
                if (!had.contains(t)) added += t;
            std::ofstream(home / "saves.log", std::ios::app)
                << began << " .. " << time_of_day() << ' ' << path.filename().string() << " style " << style
                << (saved ? " saved " : " refused ") << added << (has_markers(before) ? " (resolution)" : "") << '\n';
        }
        return saved;
    }

    bool save_as(int style, const fs::path& path, const std::string& before, const std::string& after) {
        switch (style) {
            case 0: {  // in place, in two writes with a pause between
                if (read_file(path) != before) return false;
                const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0) return false;
                const std::size_t half = after.size() / 2;
                bool ok = ::write(fd, after.data(), half) == static_cast<ssize_t>(half);
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + below(140)));
                ok = ok && ::write(fd, after.data() + half, after.size() - half) ==
                               static_cast<ssize_t>(after.size() - half);
                ::close(fd);
                if (!ok) problem("an in-place save failed: " + path.string());
                return ok;
            }
            case 1: {  // a temporary file renamed over the file
                const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
                write_file(temp, after);
                if (read_file(path) != before || ::rename(temp.c_str(), path.c_str()) != 0) {
                    fs::remove(temp);
                    return false;
                }
                return true;
            }
            default: {  // the original kept as "file~" until the new one is written
                const fs::path backup = path.string() + "~";
                if (::rename(path.c_str(), backup.c_str()) != 0) return false;
                if (read_file(backup) != before) {
                    (void)::rename(backup.c_str(), path.c_str());
                    return false;
                }
                write_file(path, after);
                fs::remove(backup);
                return true;
            }
        }
    }

    // Now and then a pull before committing, so that kiv also meets
    // uncommitted edits; then commit, and push until origin takes it. A
    // rebase the watch left stopped is the person's next `kiv pull`'s.
    void publish() {
        if (rebase_in_progress() || chance(0.25)) pull();
        commit();
        for (int attempt = 0; attempt < 10 && !push(); ++attempt) commit();
    }

    static void strip_markers(const fs::path& path) {
        auto lines = split_lines(read_file(path));
        std::erase_if(lines, is_marker);
        write_file(path, joined(lines));
    }

    // Records the stash entries named in `said`, by id.
    void note_named(const std::string& said) {
        // "stash@{N}" and "git stash apply <id>", read by hand: GCC 12 warns
        // falsely inside std::regex when the sanitizers build it.
        std::vector<std::string> revs;
        for (std::size_t at = said.find("stash@{"); at != std::string::npos; at = said.find("stash@{", at + 1)) {
            const std::size_t close = said.find('}', at);
            const std::string digits = close == std::string::npos ? "" : said.substr(at + 7, close - at - 7);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                revs.push_back(said.substr(at, close - at + 1));
        }
        const std::string apply = "git stash apply ";
        for (std::size_t at = said.find(apply); at != std::string::npos; at = said.find(apply, at + 1)) {
            const std::size_t start = at + apply.size();
            const std::size_t end = said.find_first_not_of("0123456789abcdef", start);
            const std::string id = said.substr(start, (end == std::string::npos ? said.size() : end) - start);
            if (id.size() >= 7 && id.size() <= 40) revs.push_back(id);
        }
        for (const auto& rev : revs) {
            const auto id = git({"rev-parse", "--verify", "-q", rev + "^{commit}"});
            const std::lock_guard lock(mutex_);
            if (id.status == 0)
                named_.insert(split_lines(id.out).at(0));
            else
                problems_.push_back(name + ": kiv named " + rev + ", which is not in the stash: " + said);
        }
    }

    int side_;
    bool shared_ = false;
    // Files whose markers did not stand whole, and since when they stood so.
    std::map<std::string, std::pair<std::string, Clock::time_point>> torn_;
    long meetings_done_ = 0;
    MarkerSightings sightings_;
    std::mt19937 random_;
    std::uniform_int_distribution<int> between_edits_{50, 300};
    int tokens_ = 0;
    std::size_t watch_read_ = 0;
    std::optional<kiv::detail::Process> watch_;
    mutable std::mutex mutex_;
    std::set<std::string> named_;
    std::vector<std::string> problems_;
    std::vector<std::string> pull_failures_;
};

// Takes up what each machine's watch names, every 20 ms, until stopped.
class WatchReader {
public:
    explicit WatchReader(std::vector<Machine*> machines)
        : machines_(std::move(machines)), thread_([this] {
              while (reading_) {
                  for (Machine* m : machines_) m->read_watch();
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    WatchReader(const WatchReader&) = delete;
    WatchReader& operator=(const WatchReader&) = delete;
    ~WatchReader() { stop(); }

    // Stops reading, once all that was said is taken up.
    void stop() {
        reading_ = false;
        if (thread_.joinable()) thread_.join();
        for (Machine* m : machines_) m->read_watch();
    }

private:
    std::vector<Machine*> machines_;
    std::atomic<bool> reading_{true};
    std::thread thread_;
};

// Looks every few milliseconds at each machine's git directory for a git
// operation under way, and at its files for the markers kiv shows. kiv
// settles a collision in the files alone: a rebase (or git am, whose state
// is rebase-apply too), a merge, a cherry-pick or a revert seen at any
// moment is a fault.
class Sampler {
public:
    explicit Sampler(std::vector<Machine*> machines) : machines_(std::move(machines)) {
        for (const Machine* m : machines_) {
            std::vector<std::pair<std::string, fs::path>> states;
            for (const std::string state : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
                const auto r = m->git({"rev-parse", "--git-path", state});
                const auto lines = split_lines(r.out);
                if (r.status != 0 || lines.empty()) throw std::runtime_error("git rev-parse --git-path failed: " + r.err);
                const fs::path p = lines.front();
                states.emplace_back(state, p.is_absolute() ? p : m->dir / p);
            }
            states_.push_back(std::move(states));
        }
        thread_ = std::thread([this] {
            while (sampling_) {
                look();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    ~Sampler() { stop(); }

    void stop() {
        sampling_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // After stop(): how often it looked, and what it saw under way.
    [[nodiscard]] long looks() const { return looks_; }
    [[nodiscard]] const std::map<std::string, long>& seen() const { return seen_; }

private:
    void look() {
        for (std::size_t i = 0; i < machines_.size(); ++i) {
            Machine& m = *machines_[i];
            for (const auto& [state, path] : states_[i]) {
                std::error_code ec;
                if (fs::exists(path, ec)) ++seen_[m.name + ": " + state];
            }
            for (int f = 0; f < shared_files; ++f) {
                const std::string text = read_file(m.dir / shared_name(f));
                if (has_markers(text)) m.saw_markers(shared_name(f), text);
            }
        }
        ++looks_;
    }

    std::vector<Machine*> machines_;
    std::vector<std::vector<std::pair<std::string, fs::path>>> states_;
    std::map<std::string, long> seen_;
    long looks_ = 0;
    std::atomic<bool> sampling_{true};
    std::thread thread_;
};

// What a watch told with --json, by outcome.
struct Told {
    int conflict_events = 0;
    // The files those events name; an event that names none counts one.
    int conflicts = 0;
    int naming_none = 0;
    int resolved = 0;
    int both_kept = 0;
    int committed = 0;
    int pushed = 0;
    int waiting = 0;
    int failed = 0;
    std::vector<std::string> unreadable;
};

Told told_by(const std::string& out) {
    Told t;
    for (const auto& line : split_lines(out)) {
        if (line.empty()) continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            t.unreadable.push_back(line);
            continue;
        }
        const std::string outcome = j.value("outcome", "");
        if (outcome == "conflict") {
            ++t.conflict_events;
            const std::size_t named = j.contains("conflicts") ? j["conflicts"].size() : 0;
            t.conflicts += std::max<int>(1, static_cast<int>(named));
            if (named == 0) ++t.naming_none;
        }
        t.resolved += outcome == "resolved";
        t.committed += outcome == "committed";
        t.pushed += outcome == "pushed";
        t.waiting += outcome == "waiting";
        t.failed += outcome == "failed";
        if (j.contains("hints") && j["hints"].is_array())
            for (const auto& hint : j["hints"])
                if (hint.is_string() && hint.get<std::string>().find("at the same place: both are kept") !=
                                            std::string::npos)
                    ++t.both_kept;
    }
    return t;
}

// Both people at work side by side until the soak's time is up.
void work_side_by_side(Machine& a, Machine& b) {
    const auto deadline = Clock::now() + soak_time();
    std::jthread first([&] { a.work(deadline); });
    std::jthread second([&] { b.work(deadline); });
}

// An origin ("origin.git" in `dir`) holding the shared files, and the
// clones "laptop" and "desk" of it; the branch.
std::string seed_two_machines(const fs::path& dir) {
    const fs::path origin = dir / "origin.git";
    const fs::path seeder = dir / "seeder";
    const std::string branch = kiv::test::seed_remote(origin, seeder, dir / "laptop");
    for (int f = 0; f < shared_files; ++f) {
        std::vector<std::string> lines;
        for (int l = 0; l < lines_per_file; ++l)
            lines.push_back("file " + std::to_string(f) + " line " + std::to_string(l));
        write_file(seeder / shared_name(f), joined(lines));
    }
    kiv::test::git_ok(seeder, {"add", "."});
    kiv::test::git_ok(seeder, {"commit", "-q", "-m", "shared files"});
    kiv::test::git_ok(seeder, {"push", "-q", "origin", branch});
    kiv::test::git_ok(dir / "laptop", {"pull", "-q", "--ff-only", "origin", branch});
    kiv::test::clone_repo(origin, dir / "desk");
    return branch;
}

// The files of `rev` in `repo`, one after the other.
std::string tree_text(const fs::path& repo, const std::string& rev) {
    std::string text;
    const auto files = run({"git", "-C", repo.string(), "ls-tree", "-r", "--name-only", rev});
    for (const auto& f : split_lines(files.out))
        text += run({"git", "-C", repo.string(), "show", rev + ":" + f}).out + '\n';
    return text;
}

// Two machines' origin and clones in a temporary folder.
class TwoMachines : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kiv::test::git_available()) GTEST_SKIP() << "git not on PATH";
        branch = seed_two_machines(tmp.path());
    }

    const Clock::time_point started = Clock::now();
    const kiv::test::TempDir tmp;
    // Nothing of this process reaches the real home; each machine has its own.
    const kiv::test::ScopedEnv home{"KIV_HOME", (tmp.path() / "home").string()};
    const fs::path origin = tmp.path() / "origin.git";
    std::string branch;
};
using TwoMachineSoak = TwoMachines;
using TwoWaySoak = TwoMachines;

TEST_F(TwoMachineSoak, EveryLineEitherPersonWroteEndsInOriginOrANamedStashEntry) {
    Machine laptop("laptop", tmp.path(), branch, 0, 20261217);
    Machine desk("desk", tmp.path(), branch, 1, 20261218);
    std::vector<Machine*> machines{&laptop, &desk};
    for (Machine* m : machines) m->start_watch();

    WatchReader reader(machines);
    work_side_by_side(laptop, desk);
    for (Machine* m : machines) {
        EXPECT_EQ(m->stop_watch(), 0) << m->name << "'s watch (-1: still running " << hang_limit.count()
                                       << " s after SIGTERM) said:\n"
                                       << tail(m->watch_said());
        EXPECT_FALSE(fs::exists(m->dir / ".git" / "rebase-merge")) << m->name;
    }
    reader.stop();

    // With nobody editing, both machines pull and push until they agree.
    bool converged = false;
    int rounds = 0;
    for (; rounds < 10 && !converged; ++rounds) {
        for (Machine* m : machines) {
            m->commit();
            m->pull();
            (void)m->push();
        }
        const std::string tip = run({"git", "-C", origin.string(), "rev-parse", branch}).out;
        converged = std::all_of(machines.begin(), machines.end(), [&](Machine* m) {
            return m->git({"rev-parse", "HEAD"}).out == tip && m->git({"status", "--porcelain"}).out.empty();
        });
    }

    // Printed before any verdict, for a long run by hand to quote.
    Counts total;
    int named = 0;
    for (const Machine* m : machines) {
        const Counts& c = m->counts;
        total.edits += c.edits;
        total.commits += c.commits;
        total.pushes += c.pushes;
        total.rejected_pushes += c.rejected_pushes;
        total.pulls += c.pulls;
        total.failed_pulls += c.failed_pulls;
        total.rebase_stops += c.rebase_stops;
        total.marker_files += c.marker_files;
        named += static_cast<int>(m->named().size());
        for (const auto& f : m->pull_failures()) std::cout << m->name << ": kiv pull failed: " << f;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::cout << "two-machine soak, " << soak_time().count() << " s of editing, " << seconds << " s in all: "
              << total.edits << " edits, " << total.commits << " commits, " << total.pushes << " pushes, "
              << total.rejected_pushes << " rejected pushes, " << total.pulls << " kiv pulls ("
              << total.failed_pulls << " failed), " << total.rebase_stops + total.marker_files
              << " conflicts resolved (" << total.rebase_stops << " rebase stops, " << total.marker_files
              << " files with markers), " << named << " stash entries named, " << rounds
              << " rounds to converge, " << laptop.ledger.size() + desk.ledger.size() << " lines written\n";
    for (Machine* m : machines) {
        const auto problems = m->problems();
        for (std::size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
        if (problems.size() > 10) ADD_FAILURE() << problems.size() - 10 << " more like these on " << m->name;
    }
    ASSERT_TRUE(converged) << "after " << rounds << " rounds:\n"
                           << laptop.git({"status"}).out << desk.git({"status"}).out;

    const std::string final_tree = tree_text(origin, branch);
    EXPECT_FALSE(has_markers(final_tree)) << final_tree;
    std::string named_text;
    for (const Machine* m : machines) named_text += m->named_stash_text();
    int missing = 0;
    for (const Machine* m : machines) {
        for (const auto& token : m->ledger) {
            if (final_tree.find(token) != std::string::npos || named_text.find(token) != std::string::npos)
                continue;
            if (++missing > 10) continue;
            std::string where;
            for (const Machine* n : machines) {
                if (kiv::test::stash_text(n->dir).find(token) != std::string::npos)
                    where += " in a stash entry of " + n->name + " that kiv never named;";
                if (!n->git({"log", "--all", "--oneline", "-S", token}).out.empty())
                    where += " in a commit of " + n->name + ";";
            }
            ADD_FAILURE() << m->name << " wrote " << token << ", which is lost:"
                          << (where.empty() ? " nowhere in any commit or stash entry" : where);
        }
    }
    if (missing > 0 || verbose())
        for (const Machine* m : machines)
            std::cout << m->name << "'s watch said:\n" << tail(m->watch_said()) << '\n';

}

// Both machines share the branch: kiv commits and pushes each person's
// saves while they edit the same files, never forcing (origin refuses a
// push that is not a fast-forward, and its hook counts any that is tried).
// Every few seconds both people change the same seed line at once, or
// both add a line at the end of the same file. Where kiv shows a collision
// (markers naming the machines, a `conflict` event), the person saves the
// file with both sides' lines and no markers, and the watch commits that as
// the resolution. Afterwards, with nobody editing, both machines and origin
// converge; every line either person wrote is on origin or in an entry kiv
// named, and none twice unless a collision showed it on both sides; no
// commit holds a marker; each collision was shown as a conflict on the one
// machine where it was found, never on both; and no git operation was
// ever seen under way.
TEST_F(TwoWaySoak, BothMachinesShareAndEveryCollisionIsShownOnceAndSettledByEditing) {
    // Any push that would move origin's branch other than forward is
    // counted, and refused.
    const fs::path forced = tmp.path() / "forced-pushes";
    kiv::test::git_ok(origin, {"config", "receive.denyNonFastForwards", "true"});
    write_file(origin / "hooks" / "pre-receive",
               "#!/bin/sh\nwhile read old new ref; do\n"
               "  case $old in 0000000000000000000000000000000000000000) continue ;; esac\n"
               "  git merge-base --is-ancestor \"$old\" \"$new\" || echo \"$ref $old $new\" >> '" +
                   forced.string() + "'\ndone\nexit 0\n");
    fs::permissions(origin / "hooks" / "pre-receive", fs::perms::owner_all);

    Machine laptop("laptop", tmp.path(), branch, 0, seed(20261219));
    Machine desk("desk", tmp.path(), branch, 1, seed(20261220));
    std::vector<Machine*> machines{&laptop, &desk};
    for (Machine* m : machines) {
        m->share();
        m->start_watch(true);
    }
    WatchReader reader(machines);
    Sampler sampler(machines);
    {
        const Meetings meetings(Clock::now(), seed(20261221));
        const auto deadline = Clock::now() + soak_time();
        std::jthread first([&] { laptop.work_shared(deadline, meetings); });
        std::jthread second([&] { desk.work_shared(deadline, meetings); });
    }

    // Nobody edits now; the watches go on, and each person takes out the
    // markers kiv shows them.
    const auto in_step = [&] {
        const std::string tip = run({"git", "-C", origin.string(), "rev-parse", branch}).out;
        return std::all_of(machines.begin(), machines.end(), [&](Machine* m) {
            return m->git({"rev-parse", "HEAD"}).out == tip && m->marked_files().empty() &&
                   m->git({"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"}).out.empty();
        });
    };
    bool converged = false;
    const auto settle_by = Clock::now() + 120s;
    while (!converged && Clock::now() < settle_by) {
        for (Machine* m : machines) m->resolve_markers();
        std::this_thread::sleep_for(50ms);
        converged = in_step();
    }
    for (Machine* m : machines)
        EXPECT_EQ(m->stop_watch(), 0) << m->name << "'s watch said:\n" << tail(m->watch_said());
    reader.stop();
    sampler.stop();

    const std::string history = run({"git", "-C", origin.string(), "log", "-p", "--format=commit %H %s", branch}).out;
    std::size_t kiv_commits = 0;
    for (const auto& line : split_lines(history))
        if (line.starts_with("commit ") && line.find(" kiv: ") != std::string::npos) ++kiv_commits;
    const std::string final_tree = tree_text(origin, branch);
    std::string named_text;
    for (const Machine* m : machines) named_text += m->named_stash_text();

    // Every line written is on origin or in an entry kiv named; none is
    // there twice, unless it stood on both sides of a marked place.
    std::set<std::string> on_both_sides;
    for (const Machine* m : machines) on_both_sides.merge(m->sightings().on_both_sides);
    std::vector<std::string> lost, doubled;
    // Of the lines lost, those still in a worktree of a machine that did
    // not converge, and so not lost for good.
    std::string worktree_text;
    for (const Machine* m : machines)
        for (int f = 0; f < shared_files; ++f) worktree_text += read_file(m->dir / shared_name(f));
    int only_in_a_worktree = 0;
    for (const Machine* m : machines)
        for (const auto& token : m->ledger) {
            const std::size_t copies = occurrences(final_tree, token);
            if (copies == 0 && named_text.find(token) == std::string::npos) {
                lost.push_back(m->name + " " + token);
                if (worktree_text.find(token) != std::string::npos) ++only_in_a_worktree;
            }
            if (copies > 1 && !on_both_sides.contains(token))
                doubled.push_back(token + " (" + std::to_string(copies) + " copies)");
        }

    Counts total;
    Told all;
    int named = 0, marked_versions = 0;
    std::vector<Told> told;
    for (const Machine* m : machines) {
        total.edits += m->counts.edits;
        total.same_line_edits += m->counts.same_line_edits;
        total.end_edits += m->counts.end_edits;
        total.resolutions += m->counts.resolutions;
        named += static_cast<int>(m->named().size());
        marked_versions += static_cast<int>(m->sightings().versions.size());
        told.push_back(told_by(read_file(m->watch_out())));
        const Told& t = told.back();
        all.conflict_events += t.conflict_events;
        all.conflicts += t.conflicts;
        all.resolved += t.resolved;
        all.both_kept += t.both_kept;
        all.committed += t.committed;
        all.pushed += t.pushed;
        all.waiting += t.waiting;
        all.failed += t.failed;
    }
    long operations_seen = 0;
    for (const auto& [what, n] : sampler.seen()) operations_seen += n;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    // Printed before any verdict, for a long run by hand to quote.
    std::cout << "two-way soak, " << soak_time().count() << " s of editing, " << seconds << " s in all: "
              << total.edits << " edits (" << total.same_line_edits << " to a line both changed at once, "
              << total.end_edits << " at the end of a file both added to at once), " << all.committed
              << " commits and " << all.pushed << " pushes by kiv (" << kiv_commits << " kiv commits on origin), "
              << marked_versions + all.both_kept << " collisions: " << marked_versions
              << " with markers found, " << all.both_kept << " where both only added lines and both were kept; "
              << all.conflicts << " conflicts shown in " << all.conflict_events << " conflict events, "
              << total.resolutions << " files saved without markers by the people, " << all.resolved
              << " resolved events; " << all.waiting << " waits for the person, " << all.failed
              << " failed looks; " << named << " stash entries named; " << operations_seen
              << " git operations seen in " << sampler.looks() << " looks; "
              << laptop.ledger.size() + desk.ledger.size() << " lines written, " << lost.size() << " lost (" << only_in_a_worktree
              << " of them still in a worktree), "
              << doubled.size() << " doubled; " << read_file(forced).size() << " bytes of forced pushes\n";

    struct Keep {
        const fs::path& tmp;
        ~Keep() { keep_for_a_look(tmp); }
    } keep{tmp.path()};
    for (Machine* m : machines) {
        const auto problems = m->problems();
        for (std::size_t i = 0; i < problems.size() && i < 10; ++i) ADD_FAILURE() << problems[i];
    }
    // What did not converge is told, and the rest is checked all the same.
    EXPECT_TRUE(converged) << laptop.git({"status"}).out << tail(laptop.watch_said()) << desk.git({"status"}).out
                           << tail(desk.watch_said());
    EXPECT_EQ(read_file(forced), "") << "pushes that were not fast-forwards";
    for (const auto& line : split_lines(history))
        EXPECT_FALSE(line.starts_with("+") && is_marker(line.substr(1))) << "a commit holds a marker: " << line;
    EXPECT_FALSE(has_markers(final_tree)) << final_tree;
    for (std::size_t i = 0; i < lost.size() && i < 10; ++i)
        ADD_FAILURE() << lost[i] << " is neither on origin nor in an entry kiv named";
    for (std::size_t i = 0; i < doubled.size() && i < 10; ++i)
        ADD_FAILURE() << doubled[i] << " is on origin more than once, written once and on one side only";
    for (const auto& [what, n] : sampler.seen()) ADD_FAILURE() << what << " seen under way in " << n << " looks";

    // Each collision kiv showed is a conflict on the machine whose files
    // hold it, once for each time kiv wrote the markers, and on that
    // machine alone: no marked place on one is the other's, sides swapped.
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const Machine& m = *machines[i];
        const MarkerSightings seen = m.sightings();
        EXPECT_EQ(told[i].conflicts, static_cast<int>(seen.versions.size()))
            << m.name << ": conflicts shown, versus the versions of files with markers found there";
        EXPECT_EQ(told[i].naming_none, 0) << m.name << ": conflict events that name no file";
        EXPECT_EQ(seen.unnamed, 0) << m.name << ": markers that name no machine";
        EXPECT_TRUE(told[i].unreadable.empty()) << m.name << ": " << told[i].unreadable.front();
    }
    const auto laptop_saw = laptop.sightings(), desk_saw = desk.sightings();
    for (const Hunk& a : laptop_saw.places)
        for (const Hunk& b : desk_saw.places)
            EXPECT_FALSE(a.ours == b.theirs && a.theirs == b.ours)
                << "one collision shown on both machines:\n" << joined(a.ours) << "=======\n" << joined(a.theirs);
    if (!lost.empty() || verbose())
        for (const Machine* m : machines) std::cout << m->name << "'s watch said:\n" << tail(m->watch_said()) << '\n';
}

}  // namespace
