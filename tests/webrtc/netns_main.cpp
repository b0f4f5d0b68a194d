// Test main for the WebRTC tests: before any thread starts, the process moves
// into a network namespace of its own whose only interface is loopback, so
// that ICE can use no address but 127.0.0.1.
#include <string>

#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "webrtc/support/netns.hpp"

namespace quillbay::test {
namespace {
std::string isolation_problem = "the network namespace was not set up";
}

const std::string* network_isolation_problem() {
  return isolation_problem.empty() ? nullptr : &isolation_problem;
}

}  // namespace quillbay::test

int main(int argc, char** argv) {
  // A peer process started by a test is already inside the test's namespace.
  if (auto status = quillbay::test::run_child_mode(argc, argv)) {
    return *status;
  }
  quillbay::test::isolation_problem = quillbay::testing::isolate_test_run(argc, argv, "webrtc tests");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
