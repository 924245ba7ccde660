// A stand-in for git, for fault injection. Put first on PATH under the name
// "git"; environment variables choose what it does:
//   FAKE_GIT_LOG=path            append the arguments (tab-separated) as a line
//   FAKE_GIT_REJECT=arg          exit 129 with a usage error when arg is given
//   FAKE_GIT_REAL=path           then run the real git with the same arguments
//   FAKE_GIT_IGNORE_TERM=1       ignore SIGTERM
//   FAKE_GIT_GRANDCHILD_MS=n     leave a child in our group holding the pipes for n ms
//   FAKE_GIT_SETSID_MS=n         the same, from a child in a session of its own
//   FAKE_GIT_PIDFILE=path        write the pid of that child there
//   FAKE_GIT_ECHO_STDIN=1        copy standard input to standard output
//   FAKE_GIT_CLOSE_STDIN=1       close standard input without reading it
//   FAKE_GIT_STDOUT / _STDERR    bytes to write to either output
//   FAKE_GIT_STDOUT_BYTES / _STDERR_BYTES=n   write n bytes of 'x'
//   FAKE_GIT_SLEEP_MS=n          sleep before exiting
//   FAKE_GIT_EXIT=n              exit status (default 0)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

void leave_child(long ms, bool own_session) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_session) ::setsid();
        sleep_ms(ms);
        std::_Exit(0);
    }
    if (const char* file = env("FAKE_GIT_PIDFILE")) {
        if (std::FILE* f = std::fopen(file, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(pid));
            std::fclose(f);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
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
    if (const long ms = env_number("FAKE_GIT_GRANDCHILD_MS")) leave_child(ms, false);
    if (const long ms = env_number("FAKE_GIT_SETSID_MS")) leave_child(ms, true);
    if (env("FAKE_GIT_CLOSE_STDIN") != nullptr) ::close(STDIN_FILENO);
    if (env("FAKE_GIT_ECHO_STDIN") != nullptr) {
        char buf[65536];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;)
            write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
    }
    if (const char* out = env("FAKE_GIT_STDOUT")) write_all(STDOUT_FILENO, out, std::strlen(out));
    if (const char* err = env("FAKE_GIT_STDERR")) write_all(STDERR_FILENO, err, std::strlen(err));
    write_repeated(STDOUT_FILENO, env_number("FAKE_GIT_STDOUT_BYTES"));
    write_repeated(STDERR_FILENO, env_number("FAKE_GIT_STDERR_BYTES"));
    sleep_ms(env_number("FAKE_GIT_SLEEP_MS"));
    return static_cast<int>(env_number("FAKE_GIT_EXIT"));
}
