#include "webrtc/handshake_timers.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillbay::webrtc_detail {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeTimers::Clock;

// What the transport saw, at ms from its start on a simulated clock.
enum class Seen { gathering, credentials, selected };

struct Case {
  const char* what;
  std::vector<std::pair<Seen, int>> events;
  std::optional<std::chrono::milliseconds> round_trip;
  std::chrono::milliseconds first_timeout;
};

TEST(HandshakeTimers, FirstTimeoutFromTheRoundTripOfTheChecks) {
  const std::vector<Case> cases = {
      {"nothing selected yet: the protocols' own 1 s", {{Seen::gathering, 0}, {Seen::credentials, 0}}, {}, 1000ms},
      // The offerer gathers with its offer and gets the credentials with the
      // answer; its check's answer comes one round trip later.
      {"offerer, 80 ms path", {{Seen::gathering, 0}, {Seen::credentials, 160}, {Seen::selected, 245}}, 85ms, 170ms},
      // The answerer has the credentials first; its pair waits for the
      // offerer's nomination, half a round trip more.
      {"answerer, 80 ms path", {{Seen::credentials, 0}, {Seen::gathering, 2}, {Seen::selected, 122}}, 120ms, 240ms},
      {"loopback: not below the floor", {{Seen::gathering, 0}, {Seen::credentials, 0}, {Seen::selected, 3}}, 3ms, 50ms},
      {"a lost check: not above the protocols' own 1 s",
       {{Seen::gathering, 0}, {Seen::credentials, 10}, {Seen::selected, 710}},
       700ms,
       1000ms},
      {"selected before the credentials were set here: nothing measured",
       {{Seen::gathering, 0}, {Seen::selected, 40}, {Seen::credentials, 50}},
       {},
       1000ms},
      {"only the first of each counts",
       {{Seen::gathering, 0},
        {Seen::credentials, 100},
        {Seen::credentials, 180},
        {Seen::selected, 200},
        {Seen::selected, 900}},
       100ms,
       200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeTimers timers;
    const Clock::time_point start{};
    for (const auto& [seen, ms] : c.events) {
      const auto at = start + std::chrono::milliseconds(ms);
      switch (seen) {
        case Seen::gathering:
          timers.gathering_started(at);
          break;
        case Seen::credentials:
          timers.remote_credentials(at);
          break;
        case Seen::selected:
          timers.pair_selected(at);
          break;
      }
    }
    EXPECT_EQ(timers.round_trip(), c.round_trip);
    EXPECT_EQ(timers.first_timeout(), c.first_timeout);
  }
}

}  // namespace
}  // namespace quillbay::webrtc_detail
