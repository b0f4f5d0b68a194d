#include "webrtc/sctp/window.hpp"

#include <usrsctp.h>

#include <algorithm>

namespace quillbay::webrtc_detail {
namespace {

// How often the buffers are looked at: a few round trips of a short path,
// well within one of a long one.
constexpr unsigned sample_ms = 50;

template <class T>
void set_buffer(struct socket* socket, int name, T value) {
  const int bytes = static_cast<int>(value);
  usrsctp_setsockopt(socket, SOL_SOCKET, name, &bytes, sizeof bytes);
}

}  // namespace

std::uint64_t grown_window(std::uint64_t current, std::uint64_t per_round_trip) {
  // Twice a round trip's bytes, and a quarter more: usrsctp counts 256 bytes
  // of bookkeeping against the window for each chunk of ~1.1 KB on both ends.
  const std::uint64_t wanted = std::min(per_round_trip, max_window) * 5 / 2;
  const std::uint64_t stepped = (wanted + window_step - 1) / window_step * window_step;
  return std::clamp(stepped, current, std::max(current, max_window));
}

void SctpWindows::start(struct socket* socket) {
  if (started_ || socket == nullptr) {
    return;
  }
  started_ = true;
  receive_buffer_ = initial_window;
  set_buffer(socket, SO_RCVBUF, receive_buffer_);
}

void SctpWindows::update(struct socket* socket, unsigned elapsed_ms) {
  since_ms_ += elapsed_ms;
  if (socket == nullptr || since_ms_ < sample_ms) {
    return;
  }
  const unsigned since_ms = since_ms_;
  const std::uint64_t received = received_;
  const std::uint64_t sent = sent_;
  since_ms_ = 0;
  received_ = 0;
  sent_ = 0;
  sctp_status status{};
  socklen_t size = sizeof status;
  status.sstat_assoc_id = SCTP_FUTURE_ASSOC;
  if (usrsctp_getsockopt(socket, IPPROTO_SCTP, SCTP_STATUS, &status, &size) != 0 ||
      status.sstat_state != SCTP_ESTABLISHED) {
    return;
  }
  if (!started_) {
    start(socket);
    return;
  }
  // The bytes read (and written) since the last look, per round trip of the
  // path itself:
  // the smallest round trip seen, since one that includes the queue that a
  // larger window builds up would grow the window again, until the queue
  // overflows.
  if (status.sstat_primary.spinfo_srtt > 0) {
    round_trip_ms_ = std::min<std::uint64_t>(round_trip_ms_, status.sstat_primary.spinfo_srtt);
  }
  const std::uint64_t round_trip_ms = round_trip_ms_ == unknown_round_trip ? 1 : round_trip_ms_;
  const std::uint64_t receive = grown_window(receive_buffer_, received * round_trip_ms / since_ms);
  if (receive != receive_buffer_) {
    receive_buffer_ = receive;
    set_buffer(socket, SO_RCVBUF, receive_buffer_);
  }
  const std::uint64_t send = grown_window(send_buffer_, sent * round_trip_ms / since_ms);
  if (send != send_buffer_) {
    send_buffer_ = send;
    set_buffer(socket, SO_SNDBUF, send_buffer_);
  }
}

}  // namespace quillbay::webrtc_detail
