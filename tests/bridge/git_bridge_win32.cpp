// A test-only "git.exe" for Windows programs under Wine: Wine cannot connect
// the pipes of a Linux program, so this hands the run to git_bridge_host, a
// Linux helper listening on 127.0.0.1:KIV_GIT_BRIDGE_PORT, which runs the
// real git and sends back both outputs and the exit status. Windows paths in
// the arguments, the current folder and GIT_* variables are turned into the
// Linux paths Wine maps them to. When this process is ended (its job is
// terminated at a time limit), the connection drops and the helper kills
// that git's process group.
//
// Request:  "KIVB", then u32-length-prefixed strings: the argument count and
//           arguments, the folder, the GIT_* variables ("NAME=value"), input.
// Answer:   frames of u8 kind (1 stdout, 2 stderr, 3 exit), u32 length, bytes;
//           the exit frame holds git's status as an i32.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string utf8(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

[[noreturn]] void fail(std::string_view what) {
    const std::string text = "git bridge: " + std::string(what) + "\n";
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
                nullptr);
    ::ExitProcess(128);
}

bool is_windows_path(std::wstring_view s) {
    return s.size() >= 3 && std::iswalpha(s[0]) && s[1] == L':' && (s[2] == L'\\' || s[2] == L'/');
}

// Wine's own mapping of a Windows path to the Linux one.
std::optional<std::string> unix_path(const std::wstring& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    static const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return std::nullopt;
    char* mapped = to_unix(path.c_str());
    if (mapped == nullptr) return std::nullopt;
    std::string result(mapped);
    ::HeapFree(::GetProcessHeap(), 0, mapped);
    return result;
}

// A path as a whole argument, or after the '=' of an option or a variable.
std::string translated(std::wstring_view arg) {
    const std::size_t eq = arg.find(L'=');
    const std::size_t start = is_windows_path(arg) ? 0
                              : eq != std::wstring_view::npos && is_windows_path(arg.substr(eq + 1))
                                  ? eq + 1
                                  : std::wstring_view::npos;
    if (start == std::wstring_view::npos) return utf8(arg);
    const auto mapped = unix_path(std::wstring(arg.substr(start)));
    return mapped ? utf8(arg.substr(0, start)) + *mapped : utf8(arg);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

std::string read_input() {
    std::string input;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
        input.append(buf, n);
    return input;
}

std::vector<std::string> git_variables() {
    std::vector<std::string> vars;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1)
        if (std::wcsncmp(p, L"GIT_", 4) == 0) vars.push_back(translated(p));
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
    return vars;
}

void send_all(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ::send(s, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (n <= 0) fail("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool receive_all(SOCKET s, char* data, std::size_t size) {
    while (size > 0) {
        const int n = ::recv(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

SOCKET connect_to_helper() {
    const char* port = std::getenv("KIV_GIT_BRIDGE_PORT");
    if (port == nullptr) fail("KIV_GIT_BRIDGE_PORT is not set");
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("WSAStartup failed");
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) fail("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(std::strtoul(port, nullptr, 10)));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("cannot reach the helper on 127.0.0.1");
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::string request = "KIVB";
    const char* token = std::getenv("KIV_GIT_BRIDGE_TOKEN");
    if (token == nullptr) fail("KIV_GIT_BRIDGE_TOKEN is not set");
    put_string(request, token);
    put_u32(request, static_cast<std::uint32_t>(argc - 1));
    for (int i = 1; i < argc; ++i) put_string(request, translated(argv[i]));
    std::wstring folder(MAX_PATH * 4, L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    put_string(request, unix_path(folder).value_or("/"));
    const auto vars = git_variables();
    put_u32(request, static_cast<std::uint32_t>(vars.size()));
    for (const std::string& v : vars) put_string(request, v);
    put_string(request, read_input());

    const SOCKET s = connect_to_helper();
    send_all(s, request);
    for (;;) {
        char header[5];
        if (!receive_all(s, header, sizeof header)) fail("the helper closed the connection");
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(header[1 + i])) << (8 * i);
        std::string payload(size, '\0');
        if (!receive_all(s, payload.data(), size)) fail("the helper closed the connection");
        if (header[0] == 3 && size == 4) {
            std::uint32_t status = 0;
            for (int i = 0; i < 4; ++i) status |= std::uint32_t(static_cast<unsigned char>(payload[i])) << (8 * i);
            ::closesocket(s);
            return static_cast<int>(status);
        }
        const HANDLE out = ::GetStdHandle(header[0] == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        DWORD n = 0;
        for (std::size_t done = 0; done < payload.size(); done += n)
            if (!::WriteFile(out, payload.data() + done, static_cast<DWORD>(payload.size() - done), &n, nullptr)) break;
    }
}
