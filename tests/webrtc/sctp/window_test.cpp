#include "webrtc/sctp/window.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quillbay::webrtc_detail {
namespace {

constexpr std::uint64_t mib = 1u << 20;

struct Case {
  const char* what;
  std::uint64_t current;
  std::uint64_t per_round_trip;
  std::uint64_t expected;
};

TEST(SctpWindow, GrowsWithWhatTheRoundTripCarriesWithinTheBound) {
  const Case cases[] = {
      {"nothing carried keeps the initial window", initial_window, 0, initial_window},
      {"a loopback's round trip keeps the initial window", initial_window, 100'000, initial_window},
      {"just below the initial window's worth", initial_window, 419'000, initial_window},
      {"2.5 times a round trip, in whole steps", initial_window, 1'000'000, 10 * window_step},
      {"just under a step rounds up to it", initial_window, 4 * window_step / 5 * 4, 8 * window_step},
      {"a long fat path is cut at the bound", initial_window, 10 * mib, max_window},
      {"an absurd figure is cut at the bound", initial_window, std::numeric_limits<std::uint64_t>::max(), max_window},
      {"a window never shrinks", 8 * mib, 1'000'000, 8 * mib},
      {"a window at the bound stays there", max_window, 0, max_window},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grown_window(c.current, c.per_round_trip), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quillbay::webrtc_detail
