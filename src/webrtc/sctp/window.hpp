#pragma once

#include <cstdint>

struct socket;

namespace quillbay::webrtc_detail {

// The SCTP socket's buffers, which bound what is in flight: the receive
// buffer is the window the peer may fill, the send buffer holds what is in
// flight and what waits behind it. Like TCP's autotuning, both start at what
// a transfer over loopback needs and grow with what the path carries in one
// round trip, up to a bound.
inline constexpr std::uint64_t initial_window = 1u << 20;
inline constexpr std::uint64_t max_window = 16u << 20;
// The receive window offered when the association starts. The peer's slow
// start ends at the window it first hears of (its first threshold), so it
// hears of the bound; the buffer is set back to the initial window as soon
// as the association is up.
inline constexpr std::uint64_t offered_window = max_window;
// Windows grow in steps of this, so that the buffers are not set again for
// every small change.
inline constexpr std::uint64_t window_step = 256u << 10;

// The buffer for a path that carries `per_round_trip` bytes in one round
// trip now: room to double that (as slow start does in a round trip), with
// SCTP's bookkeeping of each chunk on top; never smaller than `current`,
// never above the bound.
std::uint64_t grown_window(std::uint64_t current, std::uint64_t per_round_trip);

// Sizes one association's buffers as it runs. Network thread only.
class SctpWindows {
 public:
  // What the socket carried: the bytes of messages read from it, and those
  // it took to send.
  void received(std::uint64_t bytes) { received_ += bytes; }
  void sent(std::uint64_t bytes) { sent_ += bytes; }
  // The association is up: the peer has heard of the offered window, and
  // the buffers are set to the initial window. Call it at once, before data
  // fills the receive buffer beyond that: a buffer set below what it holds
  // leaves the peer a closed window that usrsctp is slow to reopen.
  void start(struct socket* socket);
  // Called every few milliseconds with the time since the last call: grows
  // the receive buffer with the bytes received per (smallest) round trip
  // and the send buffer with those sent (and starts, if start() was not
  // called, once the association is seen to be up).
  void update(struct socket* socket, unsigned elapsed_ms);

  std::uint64_t receive_buffer() const { return receive_buffer_; }
  std::uint64_t send_buffer() const { return send_buffer_; }

 private:
  bool started_ = false;
  std::uint64_t receive_buffer_ = offered_window;
  std::uint64_t send_buffer_ = initial_window;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  unsigned since_ms_ = 0;
  static constexpr std::uint64_t unknown_round_trip = ~std::uint64_t{0};
  std::uint64_t round_trip_ms_ = unknown_round_trip;
};

}  // namespace quillbay::webrtc_detail
