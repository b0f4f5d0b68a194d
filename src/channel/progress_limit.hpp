#pragma once

#include <chrono>

namespace quillbay {

// A transfer's bound on standing still, counted on a clock that the caller
// passes in: `limit` of time in which the peer is heard from, since the
// transfer last moved (a chunk went out or came in, a block was read or
// written). A peer that is silent for a while (a suspended machine, a path
// gone dark) is not counted against: the connection's own liveness ends one
// that stays silent. A live peer with which nothing moves (a receiver whose
// disk hangs, a sender whose file cannot be read) runs out at `limit` after
// the last move.
class ProgressLimit {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressLimit(Clock::duration limit, Clock::time_point now) : limit_(limit), left_(limit), last_(now) {}

  // The transfer moved by `now`: the whole limit is left again.
  void moved(Clock::time_point now) {
    left_ = limit_;
    last_ = now;
  }

  // What the channel says at `now`; called often (every 100 ms or so): the
  // time since the last call counts when the peer was heard from at both.
  void look(Clock::time_point now, bool peer_silent) {
    if (!peer_silent && !last_silent_) {
      left_ -= now - last_;
    }
    last_ = now;
    last_silent_ = peer_silent;
  }

  bool expired() const { return left_ <= Clock::duration::zero(); }
  Clock::duration left() const { return left_; }

 private:
  Clock::duration limit_;
  Clock::duration left_;
  Clock::time_point last_;
  bool last_silent_ = false;
};

}  // namespace quillbay
