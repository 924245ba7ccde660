// The Linux side of the test bridge (see git_bridge_win32.cpp): listens on
// 127.0.0.1 on a port the system picks, writes that port to the file named by
// its argument, and for each connection that presents this run's token
// (KIV_GIT_BRIDGE_TOKEN) runs the real git as asked, in a
// session of its own, streaming both outputs back and then the exit status.
// A connection that drops before git has ended (the Windows side was ended at
// its time limit) kills git's whole process group. Test-only; built and
// started by cmake/wine-test.sh for the length of one test run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_u32(int fd, std::uint32_t& v) {
    unsigned char b[4];
    if (!read_all(fd, b, 4)) return false;
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    return true;
}

bool read_string(int fd, std::string& s) {
    std::uint32_t size = 0;
    if (!read_u32(fd, size) || size > (64u << 20)) return false;
    s.assign(size, '\0');
    return read_all(fd, s.data(), size);
}

bool send_frame(int fd, char kind, std::string_view payload) {
    std::string frame(1, kind);
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    frame += payload;
    return write_all(fd, frame);
}

struct Request {
    std::vector<std::string> args;
    std::string folder;
    std::vector<std::string> git_vars;
    std::string input;
};

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token this run's tests were given: anything else on this machine
// that connects must not get a git run on its behalf (git's options run
// commands).
std::string_view expected_token() {
    const char* t = std::getenv("KIV_GIT_BRIDGE_TOKEN");
    return t == nullptr ? std::string_view{} : std::string_view(t);
}

bool read_request(int fd, Request& r) {
    char magic[4];
    std::uint32_t count = 0;
    std::string token;
    if (!read_all(fd, magic, 4) || std::memcmp(magic, "KIVB", 4) != 0) return false;
    if (!read_string(fd, token) || !same_secret(token, expected_token())) return false;
    if (!read_u32(fd, count)) return false;
    r.args.resize(count);
    for (std::string& a : r.args)
        if (!read_string(fd, a)) return false;
    if (!read_string(fd, r.folder) || !read_u32(fd, count)) return false;
    r.git_vars.resize(count);
    for (std::string& v : r.git_vars)
        if (!read_string(fd, v)) return false;
    return read_string(fd, r.input);
}

// Our environment without any GIT_* variable, then the caller's GIT_* ones.
std::vector<char*> environment(Request& r) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "GIT_", 4) != 0) env.push_back(*e);
    for (std::string& v : r.git_vars) env.push_back(v.data());
    env.push_back(nullptr);
    return env;
}

// Serves one connection in a process of its own.
int serve(int sock) {
    Request r;
    if (!read_request(sock, r)) return 1;
    FILE* input = std::tmpfile();
    if (input == nullptr) return 1;
    std::fwrite(r.input.data(), 1, r.input.size(), input);
    std::fflush(input);
    std::rewind(input);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return 1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ::fileno(input), 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, sock);
    posix_spawn_file_actions_addchdir_np(&actions, r.folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv{const_cast<char*>("git")};
    for (std::string& a : r.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environment(r);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "git", &actions, &attr, argv.data(), env.data()) != 0) {
        send_frame(sock, 2, "git bridge: cannot start git\n");
        const std::string status("\x7f\0\0\0", 4);
        send_frame(sock, 3, status);
        return 1;
    }
    ::close(out[1]);
    ::close(err[1]);

    int fds[2] = {out[0], err[0]};
    char buf[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[3] = {{sock, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) continue;
        // Anything from the Windows side now, data or end, means it is gone.
        if (p[0].revents != 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return 0;
        }
        for (int k = 0; k < 2; ++k) {
            if (p[k + 1].revents == 0) continue;
            const ssize_t n = ::read(fds[k], buf, sizeof buf);
            if (n > 0 && !send_frame(sock, static_cast<char>(k + 1), {buf, static_cast<std::size_t>(n)})) {
                ::kill(-pid, SIGKILL);
            } else if (n <= 0) {
                ::close(fds[k]);
                fds[k] = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::uint32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string payload;
    for (int i = 0; i < 4; ++i) payload += static_cast<char>((code >> (8 * i)) & 0xFF);
    send_frame(sock, 3, payload);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: git_bridge_host PORT_FILE\n");
        return 2;
    }
    if (expected_token().size() < 16) {
        std::fprintf(stderr, "git_bridge_host: KIV_GIT_BRIDGE_TOKEN must hold a random token\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never beyond this machine
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("git_bridge_host");
        return 1;
    }
    {
        const std::string temp = std::string(argv[1]) + ".tmp";
        std::ofstream(temp) << ntohs(address.sin_port) << "\n";
        std::rename(temp.c_str(), argv[1]);
    }
    ::signal(SIGCHLD, SIG_IGN);  // handlers are reaped by the system
    for (;;) {
        const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) continue;
        if (::fork() == 0) {
            ::signal(SIGCHLD, SIG_DFL);  // this handler waits for its git itself
            ::close(listener);
            std::_Exit(serve(sock));
        }
        ::close(sock);
    }
}
