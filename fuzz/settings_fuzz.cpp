// Any bytes as settings.json in a temporary home. What the store promises of
// every file: load never throws; a save of what load returned succeeds and
// loads back equal; every other member of a usable file survives the save by
// value; anything else that is not empty is kept byte for byte as
// settings.json.bak. A broken promise aborts, and libFuzzer keeps the input.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <kiv/text/text.hpp>
#include <kiv/settings_store/settings_store.hpp>
#include <kiv/settings_store/settings_json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "settings_fuzz: %s\n", what);
    std::abort();
}

// One home for the whole run, under the temporary folder, so that nothing
// reaches the user's own settings.
class Home {
public:
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "kiv-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) violated("cannot make a temporary home");
        path_ = tmpl;
        ::setenv("KIV_HOME", path_.c_str(), 1);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    ~Home() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) violated("cannot write the input");
}

std::size_t depth(const json& v) {
    std::size_t deepest = 0;
    if (v.is_structured())
        for (const auto& child : v) deepest = std::max(deepest, depth(child));
    return v.is_structured() ? deepest + 1 : 0;
}

// Strict JSON text (UTF-8, no byte-order mark, no comments, no NUL byte,
// which json::parse takes for the end of the input) holding an object;
// discarded otherwise.
json strict_object(std::string_view text) {
    const json discarded(json::value_t::discarded);
    if (!kiv::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") ||
        text.find('\0') != std::string_view::npos)
        return discarded;
    json v = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    return v.is_object() ? v : discarded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Home home;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path file = home.path() / "settings.json";
    const fs::path backup = home.path() / "settings.json.bak";
    std::error_code ec;
    fs::remove(backup, ec);
    write_all(file, input);

    kiv::SyncSettings loaded;
    kiv::SyncSettings again;
    try {
        loaded = kiv::load_sync_settings();
    } catch (...) {
        violated("load threw");
    }
    if (!kiv::save_sync_settings(loaded)) violated("a save of what load returned failed");
    try {
        again = kiv::load_sync_settings();
    } catch (...) {
        violated("the second load threw");
    }
    if (again != loaded) violated("the second load differs from what was saved");

    const json before = strict_object(input);
    const bool kept = fs::exists(backup, ec);
    if (kept) {
        // Nesting this shallow is well within what the store accepts.
        if (!before.is_discarded() && depth(before) <= 100)
            violated("a usable file was kept as corrupt");
        if (read_all(backup) != input) violated("the backup differs from the file");
        return 0;
    }
    if (input.empty()) return 0;
    if (before.is_discarded()) violated("an unusable file was replaced without a backup");
    const json after = json::parse(read_all(file), nullptr, false, false);
    if (!after.is_object()) violated("the saved file is no JSON object");
    for (const auto& [key, value] : before.items()) {
        if (key == "sync") continue;
        const auto it = after.find(key);
        if (it == after.end() || *it != value) violated("another member was lost or changed");
    }
    return 0;
}
