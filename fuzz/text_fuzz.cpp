// Any bytes through the lossy UTF-8 decoder and the White_Space trimming: the
// output is always valid UTF-8, valid input comes back unchanged, and trimming
// returns a valid part of its input that trims no further. A broken promise
// aborts, and libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <kiv/text/text.hpp>

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "text_fuzz: %s\n", what);
    std::abort();
}

void check_trim(std::string_view text) {
    const std::string_view trimmed = kiv::trim_unicode_whitespace(text);
    if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size())
        violated("trimming returned text outside its input");
    if (!kiv::is_valid_utf8(trimmed)) violated("trimming cut a character");
    if (kiv::trim_unicode_whitespace(trimmed) != trimmed) violated("trimming twice trimmed more");
    std::string in_place(text);
    kiv::trim_unicode_whitespace_in_place(in_place);
    if (in_place != trimmed) violated("trimming in place differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string out = kiv::lossy_utf8(input);
    if (!kiv::is_valid_utf8(out)) violated("the lossy output is not valid UTF-8");
    // Each ill-formed byte becomes at most one three-byte U+FFFD.
    if (out.size() > 3 * input.size()) violated("the lossy output grew past three bytes a byte");
    if (kiv::is_valid_utf8(input) && out != input) violated("valid input changed");
    if (kiv::lossy_utf8(std::string(input)) != out) violated("the two decoders differ");
    check_trim(out);
    return 0;
}
