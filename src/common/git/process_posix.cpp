// POSIX implementation of the runner's process interface: vfork and execve
// with a new process group or session, optionally ending with its caller, an
// environment built from environ, close-on-exec pipes and a single poll loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kiv/fatal_error.hpp>
#include "git/process.hpp"

extern char** environ;

namespace kiv::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Output is gathered in blocks of this size and joined once at the end, so a
// large output never needs a doubling reallocation (which would briefly hold
// one and a half times its size).
constexpr std::size_t block_size = std::size_t{1} << 20;

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: the caller's without the names to remove and
// without every name to set, then the names to set. Built from environ
// without changing it: setenv would race with every other thread's getenv.
class ChildEnvironment {
public:
    ChildEnvironment(std::span<const std::string_view> remove,
                     std::span<const std::pair<std::string, std::string>> set) {
        if (remove.empty() && set.empty()) return;
        const auto set_later = [&](std::string_view name, std::size_t from) {
            return std::any_of(set.begin() + static_cast<std::ptrdiff_t>(from), set.end(),
                               [&](const auto& v) { return v.first == name; });
        };
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string_view name = variable_name(*e);
            if (std::find(remove.begin(), remove.end(), name) == remove.end() &&
                !set_later(name, 0))
                envp_.push_back(*e);
        }
        added_.reserve(set.size());
        for (std::size_t i = 0; i < set.size(); ++i)
            if (!set_later(set[i].first, i + 1)) added_.push_back(set[i].first + '=' + set[i].second);
        for (std::string& a : added_) envp_.push_back(a.data());
        envp_.push_back(nullptr);
    }

    [[nodiscard]] char* const* envp() noexcept { return envp_.empty() ? environ : envp_.data(); }

private:
    std::vector<std::string> added_;
    std::vector<char*> envp_;
};

void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Every pipe is close-on-exec, so a git started by another thread's run never
// inherits this run's ends; the child's dup2 clears the flag on its copies.
std::expected<void, std::error_code> make_pipe(Pipe& p) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
    // A caller started with a standard descriptor closed would get it back
    // here; moved above 2, our ends can never be clobbered by the child's
    // dup2 onto 0, 1 or 2.
    for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    p.read = fds[0];
    p.write = fds[1];
    if (p.read < 0 || p.write < 0) return std::unexpected(last_error());
    return {};
}

// Where to look for `file`, in execvp's order: the name itself when it holds
// a slash, else each absolute PATH entry, PATH's default when it is unset.
// A relative entry (".", "bin") or an empty one (the current folder) is
// skipped: we run inside a worktree whose files come from a remote, and git
// keeps the executable bit, so a "git" at its top would be origin's program.
// Built before the child exists, so the child only calls execve.
std::vector<std::string> exec_candidates(const std::string& file) {
    if (file.find('/') != std::string::npos) return {file};
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> found;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', start);
        const std::string_view dir = dirs.substr(start, colon - start);
        if (dir.starts_with('/')) found.push_back(std::string(dir) + "/" + file);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return found;
}

// What the child does between vfork and exec, prepared by the parent. The
// child shares the parent's memory until it execs, so it calls nothing that
// allocates or takes a lock: only system calls.
struct ChildPlan {
    const std::vector<std::string>* candidates = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::array<int, 3> fds{-1, -1, -1};  // the child's ends; -1: /dev/null, -2: inherit
    bool new_session = false;
    bool end_with_caller = false;
    pid_t parent = 0;
    // Where the child writes its errno when it cannot exec: a close-on-exec
    // pipe, which a successful exec closes unwritten. Not shared memory: a
    // tool that turns vfork into fork (a thread sanitizer) gives the child
    // a copy of it.
    int error_fd = -1;
};

int child_fd(Stdio mode, const Pipe& p, bool child_reads) {
    switch (mode) {
        case Stdio::Inherit: return -2;
        case Stdio::Null: return -1;
        case Stdio::Pipe: return child_reads ? p.read : p.write;
    }
    return -1;
}

[[noreturn]] void child_fail(ChildPlan& plan) {
    const int error = errno != 0 ? errno : ENOEXEC;
    (void)!::write(plan.error_fd, &error, sizeof error);
    ::_exit(127);
}

// The child starts in its own process group, so the watchdog can end git and
// every helper it started (ssh, remote helpers, hooks) with one signal.
//
// A session of its own also leaves it without a controlling terminal, so ssh
// wanting a passphrase or a host key decision fails at once with its own
// message instead of waiting on a terminal until the time limit. A session
// leader leads a group of its own too (pgid == pid), so the group signal
// still works.
//
// A child that should end with its caller gets SIGTERM when the thread that
// started it goes, however it goes (a crash, SIGKILL, a logout): git then
// removes its lock files and stops, rather than working on in the person's
// repository with nobody left to bound it.
[[noreturn]] void run_child(ChildPlan& plan) {
    if ((plan.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) child_fail(plan);
    if (plan.end_with_caller) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(plan);
        // The caller may have gone before the request took effect.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // Default dispositions for every caught signal (a handler of the caller
    // must never run here) and for the ones git relies on, whatever the
    // caller ignores; then the empty mask, whatever the calling thread blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        const bool relied_on = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM ||
                               sig == SIGHUP || sig == SIGQUIT;
        if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && !relied_on)) continue;
        struct sigaction def {};
        def.sa_handler = SIG_DFL;
        ::sigaction(sig, &def, nullptr);
    }
    for (int target = 0; target < 3; ++target) {
        int fd = plan.fds[static_cast<std::size_t>(target)];
        if (fd == -2) continue;
        if (fd == -1) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        // dup2 clears close-on-exec on the copy.
        if (fd < 0 || ::dup2(fd, target) < 0) child_fail(plan);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // As execvp: go on past names that are not there; a name that is there
    // but may not be run is the error unless a later one runs.
    int error = ENOENT;
    for (const std::string& path : *plan.candidates) {
        ::execve(path.c_str(), plan.argv, plan.envp);
        if (errno == EACCES) error = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) error = errno;
        if (error != ENOENT && error != EACCES) break;
    }
    errno = error;
    child_fail(plan);
}

// vfork: the child borrows the parent's memory until it execs, so starting
// git costs the same whatever the size of the caller, as posix_spawn would;
// unlike posix_spawn, it lets the child ask to end with its caller. Every
// signal is blocked around it, so no handler of the caller runs in the child
// on the shared stack before the child has reset them.
pid_t start_child(ChildPlan& plan) {
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return pid;
}

void set_nonblocking(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone. SIGPIPE is blocked in this thread
// only (the library changes no process-wide disposition) and a SIGPIPE that
// the write raised is consumed before the mask is restored.
ssize_t write_without_sigpipe(int fd, const std::byte* data, std::size_t size) noexcept {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

// A pidfd turns readable when the process ends, without reaping it. Kernels
// before 5.3 lack it; the loop then looks for the end at a short interval.
int open_pidfd(int pid) noexcept {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

bool has_exited(int pid) noexcept {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;  // nothing to wait for: treat as ended
    return info.si_pid != 0;
}

// Waits at most `limit` for the process to end, without reaping it.
void await_end(pid_t pid, std::chrono::milliseconds limit) noexcept {
    const auto deadline = Clock::now() + limit;
    const int pidfd = open_pidfd(pid);
    for (;;) {
        if (pidfd < 0 && has_exited(pid)) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        if (pidfd < 0) {
            ::poll(nullptr, 0, static_cast<int>(std::min(left, pipe_poll_interval).count()));
            continue;
        }
        pollfd p{pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    if (pidfd >= 0) ::close(pidfd);
}

void signal_group(pid_t pid, int sig) noexcept {
    ::kill(-pid, sig);
    // The leader itself, in case it was not (yet) the leader of its own group.
    ::kill(pid, sig);
}

// A block of output memory mapped on its own, so that freeing it returns it to
// the system at once (malloc would keep it in the heap once its dynamic mmap
// threshold has risen).
class MappedBlock {
public:
    MappedBlock() {
        void* p = ::mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    MappedBlock(MappedBlock&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedBlock& operator=(MappedBlock&&) = delete;
    ~MappedBlock() { release(); }

    std::size_t append(const char* data, std::size_t n) noexcept {
        const std::size_t k = std::min(n, block_size - size_);
        std::memcpy(data_ + size_, data, k);
        size_ += k;
        return k;
    }
    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    void release() noexcept {
        if (data_ != nullptr) ::munmap(data_, block_size);
        data_ = nullptr;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Collects one output stream. Small outputs (nearly every git command) stay in
// one ordinary string; past a block, the rest goes into mapped blocks that are
// joined once at the end, each freed as it is copied, so peak memory stays
// close to the output's size instead of the 1.5x of a doubling string.
class OutputSink {
public:
    void append(const char* data, std::size_t n) {
        if (blocks_.empty() && head_.size() + n <= block_size) {
            head_.append(data, n);
            return;
        }
        while (n > 0) {
            if (blocks_.empty() || blocks_.back().view().size() == block_size)
                blocks_.emplace_back();
            const std::size_t k = blocks_.back().append(data, n);
            data += k;
            n -= k;
            tail_size_ += k;
        }
    }

    std::string take() {
        if (blocks_.empty()) return std::move(head_);
        std::string all;
        all.reserve(head_.size() + tail_size_);
        all += head_;
        std::string().swap(head_);
        for (auto& b : blocks_) {
            all += b.view();
            b.release();
        }
        blocks_.clear();
        return all;
    }

private:
    std::string head_;
    std::vector<MappedBlock> blocks_;
    std::size_t tail_size_ = 0;
};

// Tells when a process ends, without reaping it: through a pidfd where the
// kernel has them, else by asking before each wait.
class EndWatch {
public:
    explicit EndWatch(pid_t pid) noexcept : pid_(pid), pidfd_(open_pidfd(pid)) {}
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;
    ~EndWatch() { close_fd(pidfd_); }

    // When the process was seen to end, if it has.
    [[nodiscard]] std::optional<Clock::time_point> ended_at() noexcept {
        if (!ended_at_ && pidfd_ < 0 && has_exited(pid_)) ended_at_ = Clock::now();
        return ended_at_;
    }
    // Whether a poll that includes fd() returns when the process ends.
    [[nodiscard]] bool wakes_poll() const noexcept { return pidfd_ >= 0; }
    // What to poll for the end; -1 when there is nothing (left) to poll.
    [[nodiscard]] int fd() const noexcept { return pidfd_; }
    void saw_end() noexcept {
        ended_at_ = Clock::now();
        close_fd(pidfd_);
    }

private:
    pid_t pid_;
    int pidfd_;
    std::optional<Clock::time_point> ended_at_;
};

// The pipe ends of one communicate call (the Process's own members, each
// closed here once its stream ends) and what has gone through them.
class PipeServer {
public:
    PipeServer(int& in, int& out, int& err, std::span<const std::byte> input,
               const OutputObserver& observer) noexcept
        : in_(in), outputs_{&out, &err}, input_(input), observer_(observer) {
        for (int* fd : {&in_, outputs_[0], outputs_[1]})
            if (*fd >= 0) set_nonblocking(*fd);
    }

    // Input counts as much as output: a process may close both outputs and
    // only then read the rest of its input.
    [[nodiscard]] bool open() const noexcept {
        return in_ >= 0 || *outputs_[0] >= 0 || *outputs_[1] >= 0;
    }

    // Waits at most `wait` (none: no limit) for a pipe to be ready or `end`
    // to see the process end, and serves what is ready.
    void serve(std::optional<std::chrono::milliseconds> wait, EndWatch& end);

    [[nodiscard]] ProcessOutput take() { return ProcessOutput{sinks_[0].take(), sinks_[1].take()}; }

private:
    void write_input() noexcept;
    void read_output(std::size_t k);

    int& in_;
    std::array<int*, 2> outputs_;
    std::span<const std::byte> input_;
    const OutputObserver& observer_;
    std::size_t written_ = 0;
    std::array<OutputSink, 2> sinks_;
    std::array<char, 65536> buffer_{};
};

void PipeServer::serve(std::optional<std::chrono::milliseconds> wait, EndWatch& end) {
    constexpr nfds_t absent = 4;
    std::array<pollfd, absent> pfds{};
    nfds_t n = 0;
    const auto add = [&](int fd, short events) {
        if (fd < 0) return absent;
        pfds[n] = pollfd{fd, events, 0};
        return n++;
    };
    const std::array<nfds_t, 2> at_output = {add(*outputs_[0], POLLIN), add(*outputs_[1], POLLIN)};
    const nfds_t at_input = add(in_, POLLOUT);
    const nfds_t at_end = add(end.fd(), POLLIN);
    const int timeout =
        wait ? static_cast<int>(std::min<std::int64_t>(wait->count(), INT_MAX)) : -1;
    if (::poll(pfds.data(), n, timeout) < 0) {
        if (errno == EINTR) return;  // the caller looks at the deadline again
        throw FatalError("failed to read git output", std::strerror(errno));
    }
    const auto ready = [&](nfds_t i) { return i != absent && pfds[i].revents != 0; };
    if (ready(at_end)) end.saw_end();
    if (ready(at_input)) write_input();
    for (std::size_t k = 0; k < at_output.size(); ++k)
        if (ready(at_output[k])) read_output(k);
}

void PipeServer::write_input() noexcept {
    const ssize_t w =
        write_without_sigpipe(in_, input_.data() + written_, input_.size() - written_);
    if (w > 0) written_ += static_cast<std::size_t>(w);
    // A git that closed its input (EPIPE) or any other write error ends the
    // input; the run follows git's own result.
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written_ == input_.size()) close_fd(in_);
}

void PipeServer::read_output(std::size_t k) {
    int& fd = *outputs_[k];
    const ssize_t r = ::read(fd, buffer_.data(), buffer_.size());
    if (r > 0) {
        const std::string_view piece(buffer_.data(), static_cast<std::size_t>(r));
        if (observer_) observer_(static_cast<int>(k) + 1, piece);
        sinks_[k].append(piece.data(), piece.size());
    } else if (r == 0) {
        close_fd(fd);
    } else if (errno != EAGAIN && errno != EINTR) {
        throw FatalError("failed to read git output", std::strerror(errno));
    }
}

}  // namespace

std::expected<Process, std::error_code> Process::spawn(const std::vector<std::string>& argv,
                                                       SpawnOptions options) {
    Pipe in;
    Pipe out;
    Pipe err;
    if (options.in == Stdio::Pipe)
        if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
    if (options.out == Stdio::Pipe)
        if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
    if (options.err == Stdio::Pipe)
        if (auto r = make_pipe(err); !r) return std::unexpected(r.error());

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    ChildEnvironment env(options.env_remove, options.env_set);
    const std::vector<std::string> candidates = exec_candidates(argv.front());
    ChildPlan plan{
        .candidates = &candidates,
        .argv = cargv.data(),
        .envp = env.envp(),
        .fds = {child_fd(options.in, in, true), child_fd(options.out, out, false),
                child_fd(options.err, err, false)},
        .new_session = options.new_session,
        .end_with_caller = options.end_with_caller,
        .parent = ::getpid(),
    };
    Pipe report;
    if (auto r = make_pipe(report); !r) return std::unexpected(r.error());
    plan.error_fd = report.write;
    const pid_t pid = start_child(plan);
    if (pid < 0) return std::unexpected(last_error());
    close_fd(report.write);
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report.read, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        // The child has exited without running anything; reap it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::error_code(error, std::generic_category()));
    }

    Process p;
    p.pid_ = pid;
    p.reaped_ = false;
    // Our copies of the child's ends are closed at once, so end of file
    // arrives as soon as the child (and whatever it started) lets go.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    std::swap(p.in_fd_, in.write);
    std::swap(p.out_fd_, out.read);
    std::swap(p.err_fd_, err.read);
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        close_fds();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        in_fd_ = std::exchange(other.in_fd_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
    }
    return *this;
}

Process::~Process() {
    close_fds();
    kill_and_reap();
}

void Process::close_fds() noexcept {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

ProcessOutput Process::communicate(std::span<const std::byte> input,
                                   std::chrono::milliseconds grace,
                                   const std::atomic<bool>* abandon,
                                   const OutputObserver& observer) {
    if (in_fd_ >= 0 && input.empty()) close_fd(in_fd_);
    PipeServer pipes(in_fd_, out_fd_, err_fd_, input, observer);
    EndWatch end(pid_);
    while (pipes.open()) {
        const PipeState state{
            .ended_at = end.ended_at(),
            .grace = grace,
            .abandon_watched = abandon != nullptr,
            .abandoned = abandon != nullptr && abandon->load(std::memory_order_relaxed),
            .end_wakes_wait = end.wakes_poll(),
        };
        const PipeWait next = next_pipe_wait(state, Clock::now());
        if (next.stop) break;
        pipes.serve(next.wait, end);
    }
    close_fds();
    return pipes.take();
}

std::expected<ExitStatus, std::error_code> Process::wait_status() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status};
    return ExitStatus{.signal = info.si_status};  // CLD_KILLED or CLD_DUMPED
}

void Process::reap() noexcept {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void Process::kill_and_reap() noexcept {
    if (reaped_ || pid_ <= 0) return;
    signal_group(pid_, SIGKILL);
    reap();
}

ProcessGroup Process::group() const { return ProcessGroup(pid_); }

// SIGTERM first: git removes its lock files (index.lock, ref locks) on SIGTERM,
// where SIGKILL would leave them and wedge the repository. SIGKILL follows as
// soon as the leader has ended, for helpers that outlive it or ignore SIGTERM,
// or after the grace, for a git that ignores it. The leader is not reaped
// before we return (the caller's contract), so neither id can be reused.
void ProcessGroup::terminate(std::chrono::milliseconds grace) const noexcept {
    if (leader_ <= 0) return;
    signal_group(leader_, SIGTERM);
    await_end(leader_, grace);
    signal_group(leader_, SIGKILL);
}

std::vector<std::string> shell_argv(std::string_view command) {
    return {"/bin/sh", "-c", std::string(command)};
}

}  // namespace kiv::detail
