// Test main for the WebRTC tests: before any thread starts, the process moves
// into a network namespace of its own whose only interface is loopback, so
// that ICE can use no address but 127.0.0.1.
#include <cstdio>
#include <cstring>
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
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  }
  if (!listing) {
    quillbay::test::isolation_problem = quillbay::testing::enter_private_network();
    if (!quillbay::test::isolation_problem.empty()) {
      std::fprintf(stderr, "webrtc tests: no private network namespace (%s); the tests are skipped\n",
                   quillbay::test::isolation_problem.c_str());
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
