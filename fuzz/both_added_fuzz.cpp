// Any three texts as the common version, this machine's and origin's,
// separated by 0x1f: the rule answers in bounded time, never keeps both of
// two equal sides, and where neither side removed a line (a line's ending
// aside), the merged text holds every line of each side in its order. A
// broken promise aborts, and libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sync/policy/both_added.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "both_added_fuzz: %s\n", what);
    std::abort();
}

// The lines without their endings (LF, CR LF, or a CR that lacks its LF):
// a last line given one is the same line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

bool in_order_within(const std::vector<std::string_view>& part, const std::vector<std::string_view>& whole) {
    std::size_t j = 0;
    for (const auto& line : part) {
        while (j < whole.size() && whole[j] != line) ++j;
        if (j == whole.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\x1f');
    if (first == std::string_view::npos) return 0;
    const std::size_t second = input.find('\x1f', first + 1);
    if (second == std::string_view::npos) return 0;
    const std::string_view base = input.substr(0, first), ours = input.substr(first + 1, second - first - 1),
                           theirs = input.substr(second + 1);
    const auto merged = kiv::detail::merge_both_added(base, ours, theirs);
    if (!merged) return 0;
    if (ours == theirs) violated("kept both of two equal sides");
    if (ours == base || theirs == base) violated("kept both where one side changed nothing");
    const auto m = lines(*merged), b = lines(base), o = lines(ours), t = lines(theirs);
    if (!in_order_within(b, o) || !in_order_within(b, t)) return 0;
    if (!in_order_within(o, m)) violated("lost a line of this machine's");
    if (!in_order_within(t, m)) violated("lost a line of origin's");
    if (m.size() > o.size() + t.size() - b.size()) violated("more lines than both sides added");
    return 0;
}
