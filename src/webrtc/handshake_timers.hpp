#pragma once

#include <chrono>
#include <optional>

namespace quillbay::webrtc_detail {

// The first retransmission timeout of the handshakes that follow ICE (each
// DTLS flight, SCTP's INIT and COOKIE ECHO), from the round trip that ICE's
// checks took. No timers and no I/O: the transport tells it when things
// happened, on a clock that it passes in.
//
// Both protocols start from a fixed 1 s, so a lost flight costs a second or
// more, although ICE's checks have crossed the path by then. The agent does
// not say how long they took, but this much is known of them: no check of
// ours leaves before the agent gathers and has the peer's credentials, and
// a pair is selected only once one of our checks on it has been answered.
// So the time from the later of these two to the selection is at least a
// round trip: never less, which a timeout must not be (the peer's
// candidates are no such mark: a check that the peer's own check triggered
// needs none of them), and more where the check waited for a candidate or
// its turn, was lost, or (on the controlled side) the pair waited for the
// peer's nomination, some half a round trip more. The timeout is twice
// that, within `floor` (a loopback path, or a machine too slow for a round
// trip of a few ms) and `ceiling` (both protocols' own first timeout, also
// where nothing was measured). Each protocol doubles it as it always does.
class HandshakeTimers {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds floor{50};
  static constexpr std::chrono::milliseconds ceiling{1000};

  // Each first time; later calls change nothing.
  void gathering_started(Clock::time_point at);
  void remote_credentials(Clock::time_point at);
  // The first selected pair: the round trip is measured then, once.
  void pair_selected(Clock::time_point at);

  // At least one round trip of the path, once measured.
  std::optional<Clock::duration> round_trip() const { return round_trip_; }
  std::chrono::milliseconds first_timeout() const;

 private:
  std::optional<Clock::time_point> gathering_;
  std::optional<Clock::time_point> credentials_;
  std::optional<Clock::duration> round_trip_;
};

}  // namespace quillbay::webrtc_detail
