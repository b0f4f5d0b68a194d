#pragma once

#include <chrono>
#include <optional>

namespace quillbay::webrtc_detail {

// Whether the peer of a connection still counts as there, from two kinds of
// news: authenticated records from it, and reports that its port is closed
// (an ICMP port-unreachable from its address, which anyone who knows the
// addresses can forge). Time is an argument of every call; the transport
// passes its clock.
//
// - A peer that nothing authenticated has come from for `silence_limit` is
//   gone, as browsers wait for ICE consent (RFC 7675): a peer stopped for a
//   while (a suspended machine, one under memory pressure) keeps its
//   connection, and so does a host that stops answering at all.
// - A report that its port is closed makes the peer suspect: it is gone
//   unless a record comes within `confirmation`. The caller asks the peer
//   for an answer when a suspicion begins; a live peer's answer clears it,
//   so a forged report costs a live peer nothing.
// - Once nothing has come for `probe_after`, a probe is due every
//   `probe_interval` while the silence lasts: a packet that a closed port
//   answers with a report and a live peer ignores.
// - The peer counts as silent (for waits that should stop counting while
//   nothing is heard) once nothing has come for `silent_after`.
class ConsentWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration silence_limit = std::chrono::seconds(30);
    Clock::duration confirmation = std::chrono::milliseconds(2000);
    Clock::duration probe_after = std::chrono::milliseconds(1000);
    Clock::duration probe_interval = std::chrono::milliseconds(1000);
    Clock::duration silent_after = std::chrono::milliseconds(2000);
  };

  explicit ConsentWindow(Clock::time_point now) : ConsentWindow(now, Limits{}) {}
  ConsentWindow(Clock::time_point now, Limits limits);

  // An authenticated record came; ends a suspicion.
  void heard(Clock::time_point now);
  // The peer's port was reported closed. True when this begins a suspicion.
  bool port_closed(Clock::time_point now);

  bool lost(Clock::time_point now) const;
  bool silent(Clock::time_point now) const;
  bool suspected() const { return suspected_since_.has_value(); }
  // Whether a probe should go out now; counts it as sent when it should.
  bool take_probe(Clock::time_point now);

 private:
  Limits limits_;
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> suspected_since_;
  std::optional<Clock::time_point> last_probe_;
};

}  // namespace quillbay::webrtc_detail
