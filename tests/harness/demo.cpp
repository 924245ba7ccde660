// A test table of the harness's own, to prove the harness: a passing test, a
// failing one, an ignored one and one that writes to both outputs.
#include <cstdio>
#include <iostream>

#include "harness/harness.hpp"

namespace {

void passes() {}
void fails() { kiv::test::assert_eq(std::string("left"), std::string("right"), "values differ"); }
void ignored() { kiv::test::fail("ignored tests must not run"); }
void writes_output() {
    std::fputs("to stdout from the test\n", stdout);
    std::fputs("to stderr from the test\n", stderr);
}

using kiv::test::TestCase;
using kiv::test::TestKind;
constexpr TestCase tests[] = {
    {"demo_passes", {"tests/harness/demo.cpp", 10, 6, 12}, false, {}, std::nullopt, TestKind::Unit, passes},
    {"demo_fails", {"tests/harness/demo.cpp", 11, 6, 11}, false, {}, std::nullopt, TestKind::Unit, fails},
    {"demo_ignored", {"tests/harness/demo.cpp", 12, 6, 13}, true, "not today", std::nullopt, TestKind::Unit, ignored},
    {"demo_writes_output", {"tests/harness/demo.cpp", 13, 6, 19}, false, {}, std::nullopt, TestKind::Unit, writes_output},
};

}  // namespace

int main(int argc, char** argv) { return kiv::test::test_main(argc, argv, tests); }
