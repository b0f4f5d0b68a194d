#include "webrtc/consent_window.hpp"

namespace quillbay::webrtc_detail {

ConsentWindow::ConsentWindow(Clock::time_point now, Limits limits) : limits_(limits), last_heard_(now) {}

void ConsentWindow::heard(Clock::time_point now) {
  if (now > last_heard_) {
    last_heard_ = now;
  }
  suspected_since_.reset();
  last_probe_.reset();
}

bool ConsentWindow::port_closed(Clock::time_point now) {
  if (suspected_since_) {
    return false;
  }
  suspected_since_ = now;
  return true;
}

bool ConsentWindow::lost(Clock::time_point now) const {
  return now - last_heard_ >= limits_.silence_limit ||
         (suspected_since_ && now - *suspected_since_ >= limits_.confirmation);
}

bool ConsentWindow::silent(Clock::time_point now) const { return now - last_heard_ >= limits_.silent_after; }

bool ConsentWindow::take_probe(Clock::time_point now) {
  if (now - last_heard_ < limits_.probe_after || (last_probe_ && now - *last_probe_ < limits_.probe_interval)) {
    return false;
  }
  last_probe_ = now;
  return true;
}

}  // namespace quillbay::webrtc_detail
