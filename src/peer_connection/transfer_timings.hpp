#pragma once

#include <chrono>
#include <functional>

namespace quillbay {

// Longest wait for "acknowledged" after "complete" has reached the peer,
// counting only the time in which the peer is heard from.
inline constexpr std::chrono::seconds ACKNOWLEDGEMENT_TIMEOUT{10};
// Longest time in which the peer is heard from but a transfer does not move
// (no chunk goes out or comes in, no block is read or written, nothing that
// was sent reaches the peer); either side then ends it.
inline constexpr std::chrono::seconds TRANSFER_PROGRESS_LIMIT{30};
// How often a transfer's watch looks at its progress and at the peer.
inline constexpr std::chrono::milliseconds TRANSFER_LOOK_INTERVAL{100};

// The limits of the transfers of one side and the clock they are counted on;
// values other than the defaults are for tests.
struct TransferTimings {
  using Clock = std::chrono::steady_clock;

  Clock::duration acknowledgement_timeout = ACKNOWLEDGEMENT_TIMEOUT;
  Clock::duration progress_limit = TRANSFER_PROGRESS_LIMIT;
  Clock::duration look_interval = TRANSFER_LOOK_INTERVAL;
  // Empty: the steady clock.
  std::function<Clock::time_point()> clock = {};

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

}  // namespace quillbay
