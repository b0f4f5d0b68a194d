/*
 * Turns what the transport reports into answers: heard ends the quiet spell and any suspicion,
 * port_closed starts a suspicion with one heartbeat request, and look compares the time since the
 * last record, the suspicion and the last probe with the liveness limits.
 */
#include "webrtc/liveness.hpp"

namespace quillbay::webrtc_detail {

using namespace liveness;

Liveness::Liveness(Clock::time_point now) : last_heard_(now) {}

void Liveness::heard(Clock::time_point now) {
  // A time earlier than the newest one seen does not move last_heard_ back.
  if (now > last_heard_) {
    last_heard_ = now;
  }
  suspected_since_.reset();
  last_probe_.reset();
  heartbeat_asked_ = false;
}

Liveness::Answer Liveness::port_closed(Clock::time_point now) {
  // Further reports during a suspicion change nothing, so the confirmation window runs from the
  // first one.
  if (suspected_since_) {
    return {};
  }
  suspected_since_ = now;
  // Anyone who knows the addresses can forge the report: the peer is asked
  // for an authenticated answer, and only its silence ends the connection.
  heartbeat_asked_ = true;
  Answer answer;
  answer.heartbeat = true;
  return answer;
}

Liveness::Answer Liveness::look(Clock::time_point now, bool can_probe) {
  Answer answer;
  const auto quiet = now - last_heard_;
  // Checked before the silence limit, so a report left unanswered is given as the cause.
  if (suspected_since_ && now - *suspected_since_ >= confirmation) {
    answer.fail = "the peer's port was reported closed and nothing came from it after";
    return answer;
  }
  if (quiet >= silence_limit) {
    answer.fail = "nothing came from the peer for " + std::to_string(silence_limit / milliseconds(1000)) + " s";
    return answer;
  }
  if (quiet >= heartbeat_after && !heartbeat_asked_) {
    heartbeat_asked_ = true;
    answer.heartbeat = true;
  }
  if (can_probe && quiet >= probe_after && (!last_probe_ || now - *last_probe_ >= probe_interval)) {
    last_probe_ = now;
    answer.probe = true;
  }
  return answer;
}

}  // namespace quillbay::webrtc_detail
