#pragma once

#include <chrono>

namespace quillbay {

// The wait for a peer's answer to a message, counted on a clock that the
// caller passes in: `limit` of time in which the peer is heard from, from
// when the message has reached it (the channel reports it delivered, or
// closed: nothing more will reach it then). A peer that is slow to take the
// message (a slow path, data queued before it) or stopped for a while (a
// suspended machine) is not counted against; a live one that never answers
// runs out at `limit` after the message reached it.
class AcknowledgementWait {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AcknowledgementWait(Clock::duration limit) : left_(limit) {}

  // What the channel says at `now`; called often (every 100 ms or so): the
  // time since the last call counts when the peer was heard from at both.
  void look(Clock::time_point now, bool delivered, bool peer_silent) {
    if (!started_) {
      started_ = delivered;
    } else if (!peer_silent && !last_silent_) {
      left_ -= now - last_;
    }
    last_ = now;
    last_silent_ = peer_silent;
  }

  bool started() const { return started_; }
  bool expired() const { return started_ && left_ <= Clock::duration::zero(); }
  // Time left to count; the whole limit until the message reached the peer.
  Clock::duration left() const { return left_; }

 private:
  Clock::duration left_;
  Clock::time_point last_{};
  bool last_silent_ = false;
  bool started_ = false;
};

}  // namespace quillbay
