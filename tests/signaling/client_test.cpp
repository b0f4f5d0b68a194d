/*
 * Checks the text given when the signaling server does not finish registration in time. The
 * deadline is given in milliseconds and written in seconds without trailing zeros, so 1500 ms
 * reads as 1.5 and 1001 ms as 1.001, with the singular "second" only for exactly 1 s.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "signaling/client.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

TEST(RegistrationDeadline, MessageNamesTheDeadline) {
  const struct {
    std::chrono::milliseconds deadline;
    std::string message;
  } cases[] = {
      {10s, "The signaling server did not complete registration within 10 seconds."},
      {1500ms, "The signaling server did not complete registration within 1.5 seconds."},
      {250ms, "The signaling server did not complete registration within 0.25 seconds."},
      {1001ms, "The signaling server did not complete registration within 1.001 seconds."},
      {1s, "The signaling server did not complete registration within 1 second."},
      {90s, "The signaling server did not complete registration within 90 seconds."},
  };
  for (const auto& c : cases) {
    // The streamed count in milliseconds names the input of whichever case fails.
    EXPECT_EQ(registration_deadline_message(c.deadline), c.message) << c.deadline.count() << " ms";
  }
}

}  // namespace
}  // namespace quillbay::testing
