// Any file name and content through the rules of what a commit of kiv's
// holds back: they end, in time linear in the content (libFuzzer's time-out
// catches a rule that backtracks), and a file that also holds a private
// key's header, or is over the limit outside LFS, is always held back. A
// broken promise aborts, and libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/sync/share_rules.hpp>

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "share_rules_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

// The input's first line is the file's path, the rest its content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view path = input.substr(0, newline);
    const std::string_view content = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const kiv::CandidateFile file{path, content.size(), false, content};
    (void)kiv::hold_back(file);
    const std::string keyed = std::string(content) + "\n-----BEGIN PRIVATE KEY-----\n";
    if (!kiv::hold_back({path, keyed.size(), false, keyed})) violated("a private key's header went unseen");
    if (!kiv::hold_back({path, 2000, false, content}, 1000)) violated("a file over the limit went in");

    const std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos
                                                  ? 0
                                                  : path.find_last_of('/') + 1);
    (void)kiv::is_editor_file(name);
    const std::vector<std::string> beside{std::string(content.substr(0, 64)), ".~lock." + std::string(name) + "#"};
    if (!name.empty() && !kiv::open_in_editor(name, beside)) violated("a lock file beside it went unseen");
    return 0;
}
