#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "webrtc/sctp/sctp_timers.hpp"

namespace quillbay::webrtc_detail {

// The connection's liveness: whether its peer is still there, from what is
// heard of it, on a clock that the caller passes in. No timers and no I/O:
// the transport tells it what happened and carries out its answers.
//
// What it is told:
// - an authenticated record came from the peer (`heard`);
// - the peer's port was reported closed (`port_closed`): an ICMP
//   port-unreachable from its address, which anyone who knows the
//   addresses can forge;
// - the time has come for its regular look (`look`), every `check_interval`.
//
// What it answers:
// - send a probe: a packet that a closed port answers with a report and a
//   live peer ignores, once nothing has come for `probe_after`, then every
//   `probe_interval` while the quiet lasts;
// - ask SCTP for a heartbeat, which a live peer answers at once: once per
//   quiet spell of `heartbeat_after`, and when a report begins a suspicion;
// - fail, with the cause: nothing came for `silence_limit` (a peer stopped
//   for a while keeps its connection, as browsers wait for ICE consent,
//   RFC 7675), or a report was not answered within `confirmation`;
// - whether the peer is silent, for waits that stop counting while nothing
//   is heard: nothing came for `silent_after`. A live idle peer never is.
namespace liveness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the transport looks; a record counts as heard at the next look.
inline constexpr milliseconds check_interval{250};
// Quiet this long: ask the peer for an answer.
inline constexpr milliseconds heartbeat_after{1000};
// A live peer's answer to a heartbeat arrives within this, on any path we
// carry (round trips of a few hundred ms at most), also on a loaded machine.
inline constexpr milliseconds answer_time{1000};
inline constexpr milliseconds silent_after{2500};
inline constexpr milliseconds probe_after{1000};
inline constexpr milliseconds probe_interval{1000};
inline constexpr milliseconds confirmation{2000};
inline constexpr milliseconds silence_limit{30'000};

// An idle live peer is asked after `heartbeat_after`, seen asked at the
// next look, and its answer is taken at the look after it arrives: it never
// counts as silent between heartbeats.
static_assert(heartbeat_after + check_interval + answer_time + check_interval <= silent_after);
// A live peer answers a (forged) report before the report is confirmed.
static_assert(answer_time + 2 * check_interval < confirmation);
// A peer that vanished is probed before it counts as silent, and given up
// within a few seconds of its last record, long before silence alone would.
static_assert(probe_after < silent_after);
static_assert(probe_after + check_interval + confirmation + check_interval <= milliseconds(4000));
static_assert(silent_after < silence_limit);
// Even when every heartbeat we asked for was lost, one of SCTP's own is
// answered within the limit.
static_assert(sctp_timers::heartbeat_interval + sctp_timers::rto_max * 3 / 2 + answer_time < silence_limit);
// SCTP's own heartbeats alone would leave an idle peer silent most of the
// time: that is why one is asked for after `heartbeat_after`.
static_assert(heartbeat_after < sctp_timers::heartbeat_interval);

}  // namespace liveness

class Liveness {
 public:
  using Clock = liveness::Clock;

  // What the caller does now.
  struct Answer {
    bool probe = false;
    bool heartbeat = false;
    std::optional<std::string> fail;  // the cause, in words that fit after "failed: "
  };

  explicit Liveness(Clock::time_point now);

  // An authenticated record came; ends a suspicion.
  void heard(Clock::time_point now);
  // The peer's port was reported closed. Asks for a heartbeat when this
  // begins a suspicion.
  Answer port_closed(Clock::time_point now);
  // The regular look. `can_probe`: a closed port's answer to a probe can be
  // read (the selected pair is direct and its errors are watched).
  Answer look(Clock::time_point now, bool can_probe);

  bool silent(Clock::time_point now) const { return now - last_heard_ >= liveness::silent_after; }
  bool suspected() const { return suspected_since_.has_value(); }

 private:
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> suspected_since_;
  std::optional<Clock::time_point> last_probe_;
  bool heartbeat_asked_ = false;  // in this quiet spell
};

}  // namespace quillbay::webrtc_detail
