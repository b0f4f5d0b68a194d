#pragma once

#include <string>

namespace quillbay::testing {

// Why the test process could not isolate itself in a private network
// namespace, or nullptr when it did. WebRTC tests skip themselves otherwise.
const std::string* network_isolation_problem();

}  // namespace quillbay::testing

#define QB_REQUIRE_PRIVATE_NETWORK()                                                   \
  do {                                                                                 \
    if (const std::string* problem = ::quillbay::testing::network_isolation_problem()) { \
      GTEST_SKIP() << *problem;                                                        \
    }                                                                                  \
  } while (false)
