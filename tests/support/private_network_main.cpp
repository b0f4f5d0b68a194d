// Test main for the programs whose tests open WebRTC connections: before any
// thread starts, the process moves into a network namespace of its own whose
// only address is 127.0.0.1, so that ICE can use no address but loopback.
// QB_TESTS names the program's tests in the message when that fails.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

namespace quillbay::testing {
namespace {
std::string isolation_problem = "the network namespace was not set up";
}

const std::string* network_isolation_problem() { return isolation_problem.empty() ? nullptr : &isolation_problem; }

}  // namespace quillbay::testing

int main(int argc, char** argv) {
  // A helper process started by a test is already inside the test's namespace.
  if (auto status = quillbay::testing::run_child_mode(argc, argv)) {
    return *status;
  }
  quillbay::testing::isolation_problem = quillbay::testing::isolate_test_run(argc, argv, QB_TESTS);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
