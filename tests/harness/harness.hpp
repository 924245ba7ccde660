// A small test harness for integration-test executables whose command line is
// fixed: name filters, --exact, --skip, --list, --ignored, capture of the
// tests' standard output and error at descriptor level, a pass/fail report on
// standard output and exit status 0 or 101. Tests run on worker threads; a
// test fails when an exception leaves its body. Also the process-wide
// registry of named serialisation locks.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <source_location>
#include <string_view>
#include <type_traits>

#include <kiv/text/text.hpp>

namespace kiv::test {

enum class TestKind { Unit, Integration };

struct SourcePosition {
    std::string_view file;
    unsigned line;
    unsigned start_column;
    unsigned end_column;
};

/// Where a name stands in a source file, as the compiler knows it: a
/// default-constructed object of this type takes the position of its own
/// declarator, so a test registered as `constexpr SourceHere test_name;`
/// is reported where `test_name` stands.
struct SourceHere {
    std::string_view file;
    unsigned line = 0;
    unsigned column = 0;
    consteval SourceHere(std::source_location at = std::source_location::current())
        : file(at.file_name()), line(at.line()), column(at.column()) {}
    /// The position of `name`, written here.
    [[nodiscard]] constexpr SourcePosition of(std::string_view name) const {
        return {file, line, column, column + static_cast<unsigned>(name.size())};
    }
};

/// One registration record of a test table.
struct TestCase {
    std::string_view name;
    SourcePosition source;
    bool ignored = false;
    std::string_view ignore_message;
    /// When present, the test passes only if it fails with a message that
    /// contains this text (the empty text accepts any failure).
    std::optional<std::string_view> expected_failure;
    TestKind kind = TestKind::Integration;
    void (*function)() = nullptr;
};

/// A test failure; thrown out of a test body to stop the test.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

/// Stops the running test with `message`.
[[noreturn]] void fail(const std::string& message);

/// How a value shows in an equality failure: texts quoted and escaped.
template <typename T>
std::string show(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quote_text(std::string_view(value));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

/// Stops the test unless left == right; the report shows both values.
template <typename L, typename R>
void assert_eq(const L& left, const R& right, const std::string& message) {
    if (left == right) return;
    fail("assertion `left == right` failed: " + message + "\n  left: " + show(left) +
         "\n right: " + show(right));
}

/// Takes the process-wide lock of that name; held until the returned lock is
/// released (also when the test body fails).
[[nodiscard]] std::unique_lock<std::mutex> serial_lock(std::string_view name);

/// Parses the command line, runs the selected tests and prints the report.
/// Returns the process exit status: 0 when every selected test passed, 101
/// when one failed or the command line was rejected.
[[nodiscard]] int test_main(int argc, char** argv, std::span<const TestCase> tests);

}  // namespace kiv::test
