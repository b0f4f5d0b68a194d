// Test main for the end-to-end tests: before any thread starts, the process
// moves into a network namespace of its own whose only address is 127.0.0.1.
// There the local cloud may listen on the product's built-in endpoint and
// WebRTC can use no address but loopback.
#include <string>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

namespace quillbay::testing {
// Why the tests cannot run, or empty.
std::string network_isolation_problem = "the network namespace was not set up";
}  // namespace quillbay::testing

int main(int argc, char** argv) {
  quillbay::testing::network_isolation_problem = quillbay::testing::isolate_test_run(argc, argv, "e2e tests");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
