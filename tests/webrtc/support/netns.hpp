#pragma once

#include <optional>
#include <string>

namespace quillbay::test {

// Why the test process is not in a private network namespace, or nullptr.
const std::string* network_isolation_problem();

// Runs the process as a helper peer when its arguments ask for that (see
// peer_process.hpp); returns its exit status, or nothing for a test run.
std::optional<int> run_child_mode(int argc, char** argv);

}  // namespace quillbay::test

// Skips a test that would open network connections outside the namespace.
#define QB_REQUIRE_PRIVATE_NETWORK()                                   \
  do {                                                                 \
    if (const std::string* problem = ::quillbay::test::network_isolation_problem()) { \
      GTEST_SKIP() << "no private network namespace: " << *problem;    \
    }                                                                  \
  } while (false)
