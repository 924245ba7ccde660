// A stand-in for git, for fault injection. Put first on PATH under the name
// "git"; environment variables choose what it does, in this order:
//   FAKE_GIT_BLOCK_TERM=1        block SIGTERM before anything else; the mask
//                                survives the exec below, so a real git run
//                                through us cannot act on SIGTERM either
//   FAKE_GIT_LOG=path            append the arguments (tab-separated) as a line
//   FAKE_GIT_REJECT=arg          exit 129 with a usage error when arg is given
//   FAKE_GIT_REAL=path           then run the real git with the same arguments
//   FAKE_GIT_IGNORE_TERM=1       ignore SIGTERM
//   FAKE_GIT_TERM_MARKER=path    on SIGTERM, take 50 ms (as git removing its
//                                lock files), create the file, die of SIGTERM
//   FAKE_GIT_SESSION_FILE=path   write "<pid> <session id>" there
//   FAKE_GIT_GRANDCHILD_MS=n     leave a child in our group holding the pipes for n ms
//   FAKE_GIT_SETSID_MS=n         the same, from a child in a session of its own
//   FAKE_GIT_HELPER_IGNORE_TERM=1   that child ignores SIGTERM
//   FAKE_GIT_PIDFILE=path        write the pid of that child there
//   FAKE_GIT_CLOSE_STDIN=1       close standard input without reading it
//   FAKE_GIT_PRINT_ENV=A,B       print "A=value" (or "A unset") for each name, one a line
//   FAKE_GIT_ECHO_STDIN=1        copy standard input to standard output
//   FAKE_GIT_STDOUT / _STDERR    bytes to write to either output
//   FAKE_GIT_STDOUT_HEX / _STDERR_HEX   bytes to write, in hex ("61ff62")
//   FAKE_GIT_STDOUT_BYTES / _STDERR_BYTES=n   write n bytes of 'x'
//   FAKE_GIT_COUNT_STDIN=path    close both outputs, wait 100 ms (so the caller
//                                sees both end), read standard input to its
//                                end and write the byte count there
//   FAKE_GIT_KILL_SELF=n         end with signal n
//   FAKE_GIT_TRICKLE_MS=n        write "." to standard error every 200 ms for n ms
//                                (a slow but live transfer)
//   FAKE_GIT_SLEEP_MS=n          sleep before exiting
//   FAKE_GIT_EXIT=n              exit status (default 0)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"

namespace {

const char* env(const char* name) { return std::getenv(name); }

long env_number(const char* name) {
    const char* v = env(name);
    return v == nullptr ? 0 : std::strtol(v, nullptr, 10);
}

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_repeated(int fd, long count) {
    std::vector<char> block(1 << 16, 'x');
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<long>(count, static_cast<long>(block.size())));
        write_all(fd, block.data(), n);
        count -= static_cast<long>(n);
    }
}

void sleep_ms(long ms) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
}

// Written whole or not at all: a fake ended between the truncation and the
// write would leave an empty file, which a test that reads it while
// another fake is being ended would take for no pid at all.
void write_text_file(const char* file, const std::string& text) {
    const std::string temp = std::string(file) + "." + std::to_string(::getpid()) + ".tmp";
    if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(temp.c_str(), file);
    }
}

void leave_child(long ms, bool own_session) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_session) ::setsid();
        if (env("FAKE_GIT_HELPER_IGNORE_TERM") != nullptr) ::signal(SIGTERM, SIG_IGN);
        sleep_ms(ms);
        std::_Exit(0);
    }
    if (const char* file = env("FAKE_GIT_PIDFILE"))
        write_text_file(file, std::to_string(pid) + "\n");
}

const char* term_marker = nullptr;

// Only async-signal-safe calls: a stand-in for git's own lock file cleanup.
void on_term(int) {
    const timespec pause{0, 50'000'000};
    ::nanosleep(&pause, nullptr);
    const int fd = ::open(term_marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);  // delivered once the handler returns
}

void catch_term(const char* marker) {
    term_marker = marker;
    struct sigaction action{};
    action.sa_handler = on_term;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

void print_env(std::string_view names) {
    std::string text;
    while (!names.empty()) {
        const std::size_t comma = std::min(names.find(','), names.size());
        const std::string name(names.substr(0, comma));
        const char* value = env(name.c_str());
        text += value != nullptr ? name + "=" + value + "\n" : name + " unset\n";
        names.remove_prefix(std::min(comma + 1, names.size()));
    }
    write_all(STDOUT_FILENO, text.data(), text.size());
}

void count_stdin(const char* file) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    sleep_ms(100);
    char buf[65536];
    long total = 0;
    for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) total += n;
    write_text_file(file, std::to_string(total));
}

void kill_self(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (env("FAKE_GIT_BLOCK_TERM") != nullptr) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    if (const char* log = env("FAKE_GIT_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%s", i > 1 ? "\t" : "", argv[i]);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    if (const char* reject = env("FAKE_GIT_REJECT")) {
        for (int i = 1; i < argc; ++i) {
            if (std::string_view(argv[i]) == reject) {
                std::fprintf(stderr, "error: unknown option `%s'\n", reject);
                return 129;
            }
        }
    }
    if (const char* real = env("FAKE_GIT_REAL")) {
        argv[0] = const_cast<char*>(real);
        ::execv(real, argv);
        return 127;
    }
    if (env("FAKE_GIT_IGNORE_TERM") != nullptr) ::signal(SIGTERM, SIG_IGN);
    if (const char* marker = env("FAKE_GIT_TERM_MARKER")) catch_term(marker);
    if (const char* file = env("FAKE_GIT_SESSION_FILE"))
        write_text_file(file, std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + "\n");
    if (const long ms = env_number("FAKE_GIT_GRANDCHILD_MS")) leave_child(ms, false);
    if (const long ms = env_number("FAKE_GIT_SETSID_MS")) leave_child(ms, true);
    if (env("FAKE_GIT_CLOSE_STDIN") != nullptr) ::close(STDIN_FILENO);
    if (const char* names = env("FAKE_GIT_PRINT_ENV")) print_env(names);
    if (env("FAKE_GIT_ECHO_STDIN") != nullptr) {
        char buf[65536];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;)
            write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
    }
    if (const char* out = env("FAKE_GIT_STDOUT")) write_all(STDOUT_FILENO, out, std::strlen(out));
    if (const char* err = env("FAKE_GIT_STDERR")) write_all(STDERR_FILENO, err, std::strlen(err));
    if (const char* hex = env("FAKE_GIT_STDOUT_HEX")) {
        const std::string bytes = from_hex(hex);
        write_all(STDOUT_FILENO, bytes.data(), bytes.size());
    }
    if (const char* hex = env("FAKE_GIT_STDERR_HEX")) {
        const std::string bytes = from_hex(hex);
        write_all(STDERR_FILENO, bytes.data(), bytes.size());
    }
    write_repeated(STDOUT_FILENO, env_number("FAKE_GIT_STDOUT_BYTES"));
    write_repeated(STDERR_FILENO, env_number("FAKE_GIT_STDERR_BYTES"));
    if (const char* file = env("FAKE_GIT_COUNT_STDIN")) count_stdin(file);
    if (const long sig = env_number("FAKE_GIT_KILL_SELF")) kill_self(static_cast<int>(sig));
    for (long left = env_number("FAKE_GIT_TRICKLE_MS"); left > 0; left -= 200) {
        write_all(STDERR_FILENO, ".", 1);
        sleep_ms(200);
    }
    sleep_ms(env_number("FAKE_GIT_SLEEP_MS"));
    return static_cast<int>(env_number("FAKE_GIT_EXIT"));
}
