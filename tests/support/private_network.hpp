#pragma once

#include <optional>
#include <string>

namespace quillbay::testing {

// A helper process that a test starts from its own program, with `flag` as
// the first argument: `run` is its whole life and answers its exit status.
// Registered by a static object in the test program's own sources.
bool register_child_mode(const char* flag, int (*run)(int argc, char** argv));
// For a test main: runs the helper its arguments ask for, if any. A helper
// is already inside its test's network namespace.
std::optional<int> run_child_mode(int argc, char** argv);

// Moves this process into a network namespace of its own whose only address
// is 127.0.0.1, so that ICE can use no address but loopback. Call it before
// any thread starts. Returns what went wrong, or "" when it is done.
std::string enter_private_network();

// For a test main: enters the namespace unless GoogleTest is only listing
// the tests; what went wrong is also said on standard error, naming the
// `tests`, which then skip what needs the namespace.
std::string isolate_test_run(int argc, char** argv, const char* tests);

// An address of this network namespace other than loopback ("<address> on
// <interface>"), or "" when there is none.
std::string non_loopback_address();

// Why this test process is not in a private network namespace, or nullptr
// (set by the test main, private_network_main.cpp).
const std::string* network_isolation_problem();

}  // namespace quillbay::testing

// Skips a test that would open network connections outside the namespace.
#define QB_REQUIRE_PRIVATE_NETWORK()                                                     \
  do {                                                                                   \
    if (const std::string* problem = ::quillbay::testing::network_isolation_problem()) { \
      GTEST_SKIP() << "no private network namespace: " << *problem;                      \
    }                                                                                    \
  } while (false)
