// Load and save of a settings file that also holds 10,000 other members,
// against parsing and dumping the same text with the JSON library alone, and
// the save under the writers' lock against the unlocked save. The save's own
// fsync and rename are measured apart (an atomic write of the same bytes) and
// taken out of the comparisons.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/test_support.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "side_by_side.hpp"
#include <kiv/settings_store/settings_json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A temporary KIV_HOME whose settings.json holds 10,000 other members.
class BenchHome {
public:
    BenchHome() {
        json root = json::object();
        for (int i = 0; i < 10000; ++i)
            root["member_" + std::to_string(i)] = {{"enabled", i % 2 == 0}, {"name", "value " + std::to_string(i)}};
        root["sync"] = kiv::sync_settings_to_json(kiv::SyncSettings{});
        text_ = root.dump(2);
        kiv::test::write_file(dir() / "settings.json", text_);
    }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const fs::path& dir() const { return tmp_.path(); }

private:
    kiv::test::TempDir tmp_;
    kiv::test::ScopedEnv home_{"KIV_HOME", tmp_.path().string()};
    std::string text_;
};

void BM_LoadVersusParse(benchmark::State& state) {
    const BenchHome home;
    kiv::bench::side_by_side(
        state, [] {}, [] { benchmark::DoNotOptimize(kiv::load_sync_settings()); },
        [&] { benchmark::DoNotOptimize(json::parse(home.text())); }, 1.5);
}
BENCHMARK(BM_LoadVersusParse)->UseRealTime()->Iterations(100);

// What the save costs beyond a durable write of its bytes: compare against
// parse + dump, with the write (temporary file, fsync, rename) subtracted.
void durable_write(const fs::path& dir, const std::string& text) {
    const fs::path tmp = dir / ".bench.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, text.data(), text.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir / "other.json").c_str());
}

void BM_SaveVersusParseAndDump(benchmark::State& state) {
    const BenchHome home;
    kiv::SyncSettings s;
    double write_s = 0;
    double save_s = 0;
    double json_s = 0;
    using kiv::bench::seconds_of;
    for (auto _ : state) {
        ++s.consecutive_failures;
        save_s += seconds_of([&] { (void)kiv::save_sync_settings(s); });
        json_s += seconds_of([&] { benchmark::DoNotOptimize(json::parse(home.text()).dump(2)); });
        write_s += seconds_of([&] { durable_write(home.dir(), home.text()); });
        write_s += seconds_of([&] { durable_write(home.dir(), home.text()); });
        json_s += seconds_of([&] { benchmark::DoNotOptimize(json::parse(home.text()).dump(2)); });
        ++s.consecutive_failures;
        save_s += seconds_of([&] { (void)kiv::save_sync_settings(s); });
    }
    const double runs = 2.0 * static_cast<double>(state.iterations());
    state.counters["save_us"] = save_s / runs * 1e6;
    state.counters["durable_write_us"] = write_s / runs * 1e6;
    state.counters["parse_dump_us"] = json_s / runs * 1e6;
    state.counters["ratio"] = (save_s - write_s) / json_s;
    state.counters["target"] = 1.5;
}
BENCHMARK(BM_SaveVersusParseAndDump)->UseRealTime()->Iterations(50);

// What the writers' lock adds to a save: the same save on an identical file in
// a home where no lock file can be made (a folder stands where it belongs), so
// the store saves unlocked. The durable write is subtracted from both, as above.
void BM_LockedSaveVersusUnlockedSave(benchmark::State& state) {
    const BenchHome locked;
    const BenchHome unlocked;
    fs::create_directory(unlocked.dir() / "settings.json.lock");
    kiv::SyncSettings s;
    double locked_s = 0;
    double unlocked_s = 0;
    double write_s = 0;
    using kiv::bench::seconds_of;
    const auto save_in = [&](const BenchHome& home, double& total) {
        ::setenv("KIV_HOME", home.dir().c_str(), 1);
        ++s.consecutive_failures;
        total += seconds_of([&] { (void)kiv::save_sync_settings(s); });
    };
    for (auto _ : state) {
        save_in(locked, locked_s);
        save_in(unlocked, unlocked_s);
        write_s += seconds_of([&] { durable_write(locked.dir(), locked.text()); });
        write_s += seconds_of([&] { durable_write(unlocked.dir(), unlocked.text()); });
        save_in(unlocked, unlocked_s);
        save_in(locked, locked_s);
    }
    const double runs = 2.0 * static_cast<double>(state.iterations());
    state.counters["locked_us"] = locked_s / runs * 1e6;
    state.counters["unlocked_us"] = unlocked_s / runs * 1e6;
    state.counters["durable_write_us"] = write_s / runs * 1e6;
    state.counters["ratio"] = (locked_s - write_s) / (unlocked_s - write_s);
    state.counters["target"] = 1.05;
}
BENCHMARK(BM_LockedSaveVersusUnlockedSave)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
