/*
 * Runs a table of tests from a command line and reports the outcome as text and an exit status.
 * test_main parses the arguments, picks the matching tests and hands pointers to them to run_all,
 * whose worker threads claim tests one by one. Each body passes through run_test and run_body,
 * which turn exceptions into an outcome and, by default, collect its output. Results come back in
 * table order, and the summary is built from them once the workers have been joined. Standard
 * output and error belong to the whole process, so captured tests take turns under one mutex.
 */
#include "harness/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace kiv::test {
namespace {

enum class Format { Pretty, Terse };
enum class Color { Auto, Always, Never };

// The defaults describe a run with no arguments: every test that is not marked ignored, captured,
// one line each.
struct Options {
    std::vector<std::string> filters;
    std::vector<std::string> skip;
    bool exact = false;
    bool list = false;
    bool ignored = false;
    bool include_ignored = false;
    bool test = false;
    bool bench = false;
    bool capture = true;
    bool show_output = false;
    bool help = false;
    // 0 means that no count was given and run_all picks one; parse_count refuses 0, so the two
    // cases can't be confused.
    unsigned threads = 0;
    Format format = Format::Pretty;
    Color color = Color::Auto;
    std::optional<std::string> logfile;
};

// Used as a printf format, so the single %s takes the program name and any other percent sign
// added here must be doubled.
constexpr std::string_view usage_text = R"(Usage: %s [OPTIONS] [FILTERS...]

Runs the tests whose names contain one of the FILTERS (all tests when none is given).

Options:
        --include-ignored
                        Run ignored and not ignored tests
        --ignored       Run only ignored tests
        --test          Run tests and not benchmarks
        --bench         Run benchmarks instead of tests
        --list          List all tests and benchmarks
        --logfile PATH  Write logs to the specified file (deprecated)
        --no-capture    Don't capture stdout/stderr of each task, allow
                        printing directly (alias: --nocapture)
        --test-threads n_threads
                        Number of threads used for running tests in parallel
        --skip FILTER   Skip tests whose names contain FILTER (this flag can
                        be used multiple times)
    -q, --quiet         Display one character per test instead of one line.
                        Alias to --format=terse
        --exact         Exactly match filters rather than by substring
        --color auto|always|never
                        Configure coloring of output
        --format pretty|terse
                        Configure formatting of output
        --show-output   Show captured stdout of successful tests
    -h, --help          Display this message
)";

using ParseResult = std::expected<Options, std::string>;

// Accepts only text that is a positive number from end to end: "4" gives 4, while "", "0", "-1",
// "4x" and a value too large for unsigned give nullopt.
std::optional<unsigned> parse_count(std::string_view s) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
}

// Applies an option that takes a value; an empty error means accepted.
std::string apply_valued(Options& o, std::string_view name, const std::string& value) {
    if (name == "skip") {
        o.skip.push_back(value);
    } else if (name == "test-threads") {
        const auto n = parse_count(value);
        if (!n) return "argument for --test-threads must be a number > 0 (got '" + value + "')";
        o.threads = *n;
    } else if (name == "format") {
        if (value == "pretty") o.format = Format::Pretty;
        else if (value == "terse") o.format = Format::Terse;
        else return "argument for --format must be pretty or terse (was " + value + ")";
    } else if (name == "color") {
        if (value == "auto") o.color = Color::Auto;
        else if (value == "always") o.color = Color::Always;
        else if (value == "never") o.color = Color::Never;
        else return "argument for --color must be auto, always, or never (was " + value + ")";
    } else if (name == "logfile") {
        o.logfile = value;
    }
    return {};
}

// Takes the name without its dashes and returns false when it is unknown, which parse_args
// reports. Since quiet and --format write the same field, the later of the two wins.
bool apply_flag(Options& o, std::string_view name) {
    if (name == "exact") o.exact = true;
    else if (name == "list") o.list = true;
    else if (name == "ignored") o.ignored = true;
    else if (name == "include-ignored") o.include_ignored = true;
    else if (name == "test") o.test = true;
    else if (name == "bench") o.bench = true;
    else if (name == "no-capture" || name == "nocapture") o.capture = false;
    else if (name == "show-output") o.show_output = true;
    else if (name == "quiet" || name == "q") o.format = Format::Terse;
    else if (name == "help" || name == "h") o.help = true;
    else return false;
    return true;
}

// Reads the arguments left to right and stops at the first error. Options and filters may be
// mixed, and a repeated option overwrites the earlier value, except --skip, which adds to a list.
ParseResult parse_args(int argc, char** argv) {
    // Names that consume a value. An option added to apply_valued must be listed here too, or it
    // is treated as a flag and rejected.
    static constexpr std::string_view valued[] = {"skip", "test-threads", "format", "color",
                                                  "logfile"};
    Options o;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" or an empty argument counts as a filter, as does everything after "--", so
        // "-- --list" looks for tests whose name contains "--list".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            o.filters.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const bool is_long = arg.starts_with("--");
        std::string_view name = arg.substr(is_long ? 2 : 1);
        std::optional<std::string> value;
        // Only long options split at "=", and at the first one: "--skip=a=b" gives the name "skip"
        // and the value "a=b".
        if (const auto eq = name.find('='); is_long && eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        // Short options can't be bundled: "-q" passes, "-qh" is refused.
        if (!is_long && name.size() != 1)
            return std::unexpected("Unrecognized option: '" + std::string(name) + "'");
        const bool takes_value = std::find(std::begin(valued), std::end(valued), name) !=
                                 std::end(valued);
        if (takes_value && is_long) {
            if (!value) {
                if (i + 1 >= argc)
                    return std::unexpected("Argument to option '" + std::string(name) +
                                           "' missing");
                // Without "=", the next argument is the value whatever it looks like, and
                // advancing i keeps it from being read again as a filter or option.
                value = argv[++i];
            }
            if (auto err = apply_valued(o, name, *value); !err.empty())
                return std::unexpected(err);
            continue;
        }
        if (value)
            return std::unexpected("Option '" + std::string(name) + "' does not take an argument");
        if (!apply_flag(o, name))
            return std::unexpected("Unrecognized option: '" + std::string(name) + "'");
    }
    return o;
}

// A name needs to hit one filter, or there must be none, and a hit in the skip list then overrules
// that. With filter "demo" and skip "fail", demo_passes stays and demo_fails goes. --exact applies
// to both lists.
bool matches(const Options& o, std::string_view name) {
    const auto hit = [&](const std::string& f) {
        return o.exact ? name == f : name.find(f) != std::string_view::npos;
    };
    if (!o.filters.empty() && std::none_of(o.filters.begin(), o.filters.end(), hit)) return false;
    for (const auto& s : o.skip)
        if (o.exact ? name == s : name.find(s) != std::string_view::npos) return false;
    return true;
}

enum class Outcome { Ok, Failed, Ignored };

// The test pointer refers to the caller's table. As the outcome starts as Ok, a slot whose test
// has not run yet looks like a pass, so outcomes count only after the workers are joined.
struct Result {
    const TestCase* test = nullptr;
    Outcome outcome = Outcome::Ok;
    std::string captured;
};

// Redirects descriptors 1 and 2 into a temporary file for the duration of a
// test, so output of the test and of the processes it starts is kept.
class Capture {
public:
    Capture() {
        // Text still buffered from before the test must reach the real outputs now, or it would be
        // flushed into the temporary file later and appear as the test's own.
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        file_ = std::tmpfile();
        // With no temporary file the test still runs, its output goes straight through, and finish
        // returns an empty string.
        if (file_ == nullptr) return;
        // Copies of the real descriptors, kept so that finish can put them back. Both outputs then
        // share one open file and its offset, so their writes land in the order they are made.
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // A copy would restore and close the same descriptors a second time.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { (void)finish(); }

    // Puts the real outputs back and returns what was collected. Clearing file_ makes a second
    // call do nothing, so the destructor is harmless after an explicit call and still restores the
    // outputs when an exception skips it.
    std::string finish() {
        if (file_ == nullptr) return {};
        // These flushes must come before the descriptors are switched back, otherwise the tail of
        // the test's output would go to the real outputs.
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        std::string text;
        // The writes through descriptors 1 and 2 moved the shared offset to the end, so reading
        // has to start over from the beginning.
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// Runs the body; any exception that leaves it is a failure, reported on the
// (possibly captured) standard error the way a crashing thread would be.
bool run_body(const TestCase& t) {
    std::string message;
    try {
        t.function();
        if (!t.expected_failure) return true;
        message = "test did not fail as expected";
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown exception";
    }
    // An expected failure matches by substring, so "differ" accepts the message "values differ". A
    // failure with another message is still reported as a failure.
    if (t.expected_failure && message.find(*t.expected_failure) != std::string::npos) return true;
    // The names are string views, which need not end in a NUL byte, hence the explicit lengths.
    std::fprintf(stderr, "thread '%.*s' failed at %.*s:%u:%u:\n%s\n",
                 static_cast<int>(t.name.size()), t.name.data(),
                 static_cast<int>(t.source.file.size()), t.source.file.data(), t.source.line,
                 t.source.start_column, message.c_str());
    std::fflush(stderr);
    return false;
}

// With capture on, the mutex is held for the whole body, so such tests run one at a time whatever
// the thread count; without capture they may overlap. The Capture is declared after the lock and
// so is destroyed before it is released.
Result run_test(const TestCase& t, bool capture) {
    static std::mutex capture_mutex;  // descriptors are process-wide
    Result r{&t, Outcome::Ok, {}};
    if (capture) {
        std::lock_guard lock(capture_mutex);
        Capture c;
        const bool ok = run_body(t);
        r.captured = c.finish();
        r.outcome = ok ? Outcome::Ok : Outcome::Failed;
    } else {
        r.outcome = run_body(t) ? Outcome::Ok : Outcome::Failed;
    }
    return r;
}

// The code is the number inside the terminal escape: "ok" with "32" becomes ESC[32mok followed by
// the reset ESC[0m. Auto colours only when standard output is a terminal.
std::string paint(const Options& o, std::string_view text, const char* code) {
    const bool on = o.color == Color::Always || (o.color == Color::Auto && ::isatty(STDOUT_FILENO));
    if (!on) return std::string(text);
    return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

void print_outcome(const Options& o, const Result& r) {
    if (o.format == Format::Terse) {
        const char* c = r.outcome == Outcome::Ok ? "." : r.outcome == Outcome::Failed ? "F" : "i";
        std::cout << paint(o, c, r.outcome == Outcome::Ok ? "32" : r.outcome == Outcome::Failed ? "31" : "33");
    } else {
        std::cout << "test " << r.test->name << " ... ";
        if (r.outcome == Outcome::Ok) std::cout << paint(o, "ok", "32");
        if (r.outcome == Outcome::Failed) std::cout << paint(o, "FAILED", "31");
        if (r.outcome == Outcome::Ignored) {
            std::cout << paint(o, "ignored", "33");
            if (!r.test->ignore_message.empty()) std::cout << ", " << r.test->ignore_message;
        }
        std::cout << '\n';
    }
    std::cout.flush();
}

// Prints the title twice: first over the collected output of each test, then over a plain list of
// names. A newline is added where the output lacks a final one, so the next heading starts on its
// own line.
void print_section(const char* title, const std::vector<const Result*>& results) {
    std::cout << "\n" << title << ":\n\n";
    for (const Result* r : results) {
        std::cout << "---- " << r->test->name << " stdout ----\n" << r->captured;
        if (!r->captured.empty() && r->captured.back() != '\n') std::cout << '\n';
        std::cout << '\n';
    }
    std::cout << "\n" << title << ":\n";
    for (const Result* r : results) std::cout << "    " << r->test->name << '\n';
}

std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Runs nothing. The terse format leaves out the closing count, so each line of output is one
// "name: test" entry.
int list_tests(const Options& o, const std::vector<const TestCase*>& selected) {
    for (const TestCase* t : selected) std::cout << t->name << ": test\n";
    if (o.format == Format::Pretty) {
        if (!selected.empty()) std::cout << '\n';
        std::cout << plural(selected.size(), "test") << ", 0 benchmarks\n";
    }
    return 0;
}

// Results sit at the same index as their test in selected, so the report keeps table order even
// though tests finish in any order. The vector gets its full size up front, and each worker writes
// only to slots it has claimed.
std::vector<Result> run_all(const Options& o, const std::vector<const TestCase*>& selected) {
    std::vector<Result> results(selected.size());
    std::vector<std::size_t> runnable;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // Either flag lets an ignored test run; they differ in test_main, where --ignored also
        // drops the tests that are not ignored.
        const bool ignored = selected[i]->ignored && !o.ignored && !o.include_ignored;
        if (ignored) results[i] = Result{selected[i], Outcome::Ignored, {}};
        else runnable.push_back(i);
    }
    std::mutex print_mutex;
    std::atomic<std::size_t> next{0};
    // Each test runs on a worker thread, so nothing it does can take the
    // harness down with it; the main thread only waits.
    const auto worker = [&] {
        // fetch_add hands each position to exactly one worker. A worker leaves when its number
        // reaches the size of runnable.
        for (std::size_t k; (k = next.fetch_add(1)) < runnable.size();) {
            const std::size_t i = runnable[k];
            results[i] = run_test(*selected[i], o.capture);
            std::lock_guard lock(print_mutex);
            print_outcome(o, results[i]);
        }
    };
    // Done before the workers start, so these lines need no print lock and come ahead of the
    // others.
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].outcome == Outcome::Ignored) print_outcome(o, results[i]);
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // No more workers than tests: 8 threads for 3 runnable tests gives 3. With nothing to run, the
    // loop below still starts one worker, which ends at once.
    const std::size_t n = std::min<std::size_t>(o.threads != 0 ? o.threads : hw, runnable.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
    return results;
}

void write_log(const std::string& path, const std::vector<Result>& results) {
    std::ofstream log(path);
    for (const auto& r : results) {
        const char* word = r.outcome == Outcome::Ok ? "ok" : r.outcome == Outcome::Failed ? "failed" : "ignored";
        log << word << ' ' << r.test->name << '\n';
    }
}

}  // namespace

// Ends the test by unwinding to run_body, so locks and other objects held by the body are
// released. It must be called on the thread that runs the body, since an exception leaving another
// thread's function terminates the process.
void fail(const std::string& message) { throw Failure(message); }

// Gives tests that use the same name a common mutex, made on first use, and waits until it is
// free. The caller must keep the returned lock for as long as it needs exclusion, and must not ask
// for the same name again while holding it.
std::unique_lock<std::mutex> serial_lock(std::string_view name) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
    std::mutex* m = nullptr;
    {
        // Held for the lookup only. Waiting for the named mutex under this lock would block
        // callers that use other names as well.
        std::lock_guard lock(registry_mutex);
        auto it = registry.find(name);
        if (it == registry.end())
            it = registry.emplace(std::string(name), std::make_unique<std::mutex>()).first;
        // Stays valid after the registry is unlocked, because entries are not erased.
        m = it->second.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

// Returns 0 when no test failed, and also for --help and --list; a bad argument or a failed test
// gives 101. The table must outlive the call's use of pointers into it.
int test_main(int argc, char** argv, std::span<const TestCase> tests) {
    const ParseResult parsed = parse_args(argc, argv);
    if (!parsed) {
        std::cerr << "error: " << parsed.error() << '\n';
        return 101;
    }
    const Options& o = *parsed;
    if (o.help) {
        std::printf(usage_text.data(), argc > 0 ? argv[0] : "test");
        return 0;
    }
    if (o.logfile)
        std::cerr << "warning: `--logfile` is deprecated; redirect the report instead\n";

    std::vector<const TestCase*> selected;
    // --bench alone selects benchmarks only, and this table holds none.
    const bool run_tests = !o.bench || o.test;
    for (const TestCase& t : tests) {
        if (!run_tests || !matches(o, t.name)) continue;
        if (o.ignored && !t.ignored) continue;
        selected.push_back(&t);
    }
    if (o.list) return list_tests(o, selected);

    const auto start = std::chrono::steady_clock::now();
    std::cout << "\nrunning " << plural(selected.size(), "test") << '\n';
    std::cout.flush();
    const std::vector<Result> results = run_all(o, selected);
    // Terse marks are printed without a newline, so the row is ended here.
    if (o.format == Format::Terse && !results.empty()) std::cout << '\n';

    // Both lists point into results, which stays unchanged until the function returns.
    std::vector<const Result*> failed;
    std::vector<const Result*> passed;
    std::size_t ignored = 0;
    for (const auto& r : results) {
        if (r.outcome == Outcome::Failed) failed.push_back(&r);
        if (r.outcome == Outcome::Ok) passed.push_back(&r);
        if (r.outcome == Outcome::Ignored) ++ignored;
    }
    if (o.show_output && !passed.empty()) print_section("successes", passed);
    if (!failed.empty()) print_section("failures", failed);
    if (o.logfile) write_log(*o.logfile, results);

    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2fs", secs);
    // Tests dropped by a filter, --skip or --ignored count as filtered out, while ignored ones
    // that were selected have their own figure. For a table of 4 tests with 1 selected, 3 are
    // filtered out.
    std::cout << "\ntest result: " << (failed.empty() ? paint(o, "ok", "32") : paint(o, "FAILED", "31"))
              << ". " << passed.size() << " passed; " << failed.size() << " failed; " << ignored
              << " ignored; 0 measured; " << tests.size() - selected.size()
              << " filtered out; finished in " << elapsed << "\n\n";
    std::cout.flush();
    return failed.empty() ? 0 : 101;
}

}  // namespace kiv::test
