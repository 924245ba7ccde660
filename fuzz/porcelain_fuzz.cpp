// Any bytes as "git status --porcelain=v2 -z" output: the parser never fails,
// names only paths that stand in the input, and reads its own entries, written
// back as git would write them, as the same entries. A broken promise aborts,
// and libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sync/policy/porcelain.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "porcelain_fuzz: %s\n", what);
    std::abort();
}

// The entry as git writes it, with stand-ins for the fields the parser
// does not keep.
std::string written(const kiv::PorcelainEntry& e) {
    std::string line(1, e.kind);
    if (e.kind != '?') {
        line += " " + e.xy + " N...";
        for (const auto& mode : e.modes) line += " " + mode;
        const int ids = e.kind == 'u' ? 3 : 2;
        for (int i = 0; i < ids; ++i) line += " id";
        if (e.kind == '2') line += " R100";
    }
    line += " " + e.path + '\0';
    if (e.kind == '2') line += e.original_path + '\0';
    return line;
}

bool same(const kiv::PorcelainEntry& a, const kiv::PorcelainEntry& b) {
    return a.kind == b.kind && a.xy == b.xy && a.modes == b.modes && a.path == b.path &&
           a.original_path == b.original_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto entries = kiv::parse_porcelain_v2(input);
    std::string again;
    for (const auto& e : entries) {
        if (e.path.empty()) violated("an entry without a path");
        if (std::string_view("12u?").find(e.kind) == std::string_view::npos) violated("an unknown kind");
        if (e.kind != '2' && !e.original_path.empty()) violated("an original path on a line that is no rename");
        const std::size_t modes = e.kind == 'u' ? 4 : e.kind == '?' ? 0 : 3;
        if (e.modes.size() != modes) violated("the wrong number of modes");
        if (e.path.find('\0') != std::string::npos || e.original_path.find('\0') != std::string::npos)
            violated("a path across a NUL");
        if (input.find(e.path) == std::string_view::npos) violated("a path that is not in the input");
        again += written(e);
    }
    const auto reread = kiv::parse_porcelain_v2(again);
    if (reread.size() != entries.size()) violated("the entries written back read as another number");
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!same(reread[i], entries[i])) violated("an entry written back reads otherwise");
    return 0;
}
