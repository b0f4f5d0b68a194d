#include "webrtc/handshake_timers.hpp"

#include <algorithm>

namespace quillbay::webrtc_detail {
namespace {

void first(std::optional<HandshakeTimers::Clock::time_point>& slot, HandshakeTimers::Clock::time_point at) {
  if (!slot) {
    slot = at;
  }
}

}  // namespace

void HandshakeTimers::gathering_started(Clock::time_point at) { first(gathering_, at); }

void HandshakeTimers::remote_credentials(Clock::time_point at) { first(credentials_, at); }

void HandshakeTimers::pair_selected(Clock::time_point at) {
  if (round_trip_ || !gathering_ || !credentials_) {
    return;
  }
  const Clock::time_point start = std::max(*gathering_, *credentials_);
  if (at > start) {
    round_trip_ = at - start;
  }
}

std::chrono::milliseconds HandshakeTimers::first_timeout() const {
  if (!round_trip_) {
    return ceiling;
  }
  const auto twice = std::chrono::ceil<std::chrono::milliseconds>(2 * *round_trip_);
  return std::clamp(twice, floor, ceiling);
}

}  // namespace quillbay::webrtc_detail
