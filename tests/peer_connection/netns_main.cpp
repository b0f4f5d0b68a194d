// Test main for the tests that open WebRTC connections: before any thread
// starts, the process moves into a network namespace of its own whose only
// interface is loopback, so that ICE can use no address but 127.0.0.1.
#include <string>

#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "peer_connection/netns.hpp"

namespace quillbay::testing {
namespace {
std::string isolation_problem = "the network namespace was not set up";
}

const std::string* network_isolation_problem() {
  return isolation_problem.empty() ? nullptr : &isolation_problem;
}

}  // namespace quillbay::testing

int main(int argc, char** argv) {
  quillbay::testing::isolation_problem = quillbay::testing::isolate_test_run(argc, argv, "peer-connection tests");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
