#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quillbay::webrtc_detail {

// Spaces an association's outgoing data packets at the congestion
// control's pacing rate, so that what the window lets out beyond the path's
// bandwidth-delay product waits here rather than in (and over) the
// bottleneck's queue. Packets without data (acknowledgements, heartbeats,
// stream resets) pass at once, and so does everything while no rate is
// known; a data chunk sent again goes ahead of new data. Up to a
// millisecond of the rate (four packets at least) may go out together, so
// that one release is one batch. Sans-I/O: times are the caller's, in
// microseconds. Network thread only.
class Pacer {
 public:
  static constexpr std::int64_t burst_us = 1000;
  static constexpr std::size_t burst_packets = 4;
  static constexpr std::size_t packet_size = 1200;

  // Bytes per second from now on; 0: not paced (what waits is due at once).
  void set_rate(std::uint64_t bytes_per_second, std::int64_t now_us);
  std::uint64_t rate() const { return rate_; }

  // A packet to go out now. True: it may go (the caller sends it); false:
  // the pacer keeps a copy until release() gives it back.
  bool offer(const std::uint8_t* packet, std::size_t size, std::int64_t now_us);

  // Gives `send(data, size)` the packets due by now, in order; returns when
  // the next one is due, if one waits.
  template <class Send>
  std::optional<std::int64_t> release(std::int64_t now_us, Send&& send) {
    refill(now_us);
    while (!queue_.empty() && (rate_ == 0 || tokens_ > 0)) {
      std::vector<std::uint8_t> packet = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= packet.size();
      tokens_ -= static_cast<std::int64_t>(packet.size()) * micro;
      send(packet.data(), packet.size());
      if (spare_.size() < max_spare) {
        spare_.push_back(std::move(packet));
      }
    }
    return next_due(now_us);
  }

  // When the first waiting packet is due, if one waits.
  std::optional<std::int64_t> next_due(std::int64_t now_us) const;
  bool empty() const { return queue_.empty(); }
  std::size_t queued_bytes() const { return queued_bytes_; }

  // What an SCTP packet carries, as the pacer sorts it.
  enum class Kind { control, data, data_again };
  Kind classify(const std::uint8_t* packet, std::size_t size);

 private:
  void refill(std::int64_t now_us);
  std::int64_t depth() const;
  void keep(const std::uint8_t* packet, std::size_t size, bool at_front);

  std::uint64_t rate_ = 0;
  // In millionths of a byte, so that a microsecond at any rate adds a whole
  // number; may go below zero by one packet.
  static constexpr std::int64_t micro = 1'000'000;
  std::int64_t tokens_ = 0;
  std::int64_t last_us_ = 0;
  std::deque<std::vector<std::uint8_t>> queue_;
  // Buffers of released packets, for the next ones kept.
  static constexpr std::size_t max_spare = 1024;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t queued_bytes_ = 0;
  bool tsn_seen_ = false;
  std::uint32_t highest_tsn_ = 0;
};

}  // namespace quillbay::webrtc_detail
