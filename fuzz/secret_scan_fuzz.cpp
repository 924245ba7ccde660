// Any bytes through the secret scan: it ends in time linear in the input
// (libFuzzer's time-out catches a matcher that backtracks or rescans), and
// what it finds stays found when harmless text is put around it, in UTF-8
// as in UTF-16. A broken promise aborts, and libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <kiv/sync/secret_scan.hpp>
#include <kiv/sync/share_rules.hpp>

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "secret_scan_fuzz: %s\n", what);
    std::abort();
}

std::string utf16le(std::string_view text) {
    std::string out("\xFF\xFE", 2);
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto found = kiv::find_secret(input);
    (void)kiv::only_public_keys(input);
    (void)kiv::placeholder_value(input.substr(0, 256));
    const double bits = kiv::shannon_entropy(input);
    if (bits < 0 || bits > 8.0001) violated("entropy out of range");
    (void)kiv::content_hold_back(input);

    // A token in the format of a provider, put after the input on a line of
    // its own, is found whatever came before it.
    const std::string token = "ghp_R7f2Kq9xLm3Vb8Nc1Zt6Yw4Hs0Dj5Pg2Ea9U";
    const std::string after = std::string(input) + "\n" + token + "\n";
    if (!kiv::find_secret(after)) violated("a token after the input went unseen");
    if (!kiv::find_secret(utf16le("note\r\n" + token + "\r\n"))) violated("a token in UTF-16 went unseen");

    // Found on its own lines, it is found with notes around it: but for a
    // key's header that ends the text (it may be cut off, so it counts) and
    // UTF-16, whose byte-order mark starts a file.
    const bool plain = input.find('\0') == std::string_view::npos && input.find("-----BEGIN") == std::string_view::npos &&
                       !input.starts_with("\xFF\xFE") && !input.starts_with("\xFE\xFF");
    if (found && plain && input.size() < 4096) {
        const std::string wrapped = "# notes\n\n" + std::string(input) + "\n\nmore notes\n";
        if (!kiv::find_secret(wrapped)) violated("a secret went unseen among notes");
    }
    return 0;
}
