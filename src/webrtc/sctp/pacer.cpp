#include "webrtc/sctp/pacer.hpp"

#include <algorithm>

namespace quillbay::webrtc_detail {
namespace {

constexpr std::size_t common_header = 12;
constexpr std::uint8_t chunk_data = 0;
constexpr std::uint8_t chunk_idata = 64;

std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Serial number arithmetic of TSNs (RFC 1982).
bool tsn_after(std::uint32_t a, std::uint32_t b) { return a != b && static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

Pacer::Kind Pacer::classify(const std::uint8_t* packet, std::size_t size) {
  bool data = false;
  bool again = false;
  for (std::size_t at = common_header; at + 4 <= size;) {
    const std::size_t length = (std::size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (length < 4) {
      break;
    }
    const std::uint8_t type = packet[at];
    if ((type == chunk_data || type == chunk_idata) && at + 8 <= size) {
      const std::uint32_t tsn = read32(packet + at + 4);
      if (!data && tsn_seen_ && !tsn_after(tsn, highest_tsn_)) {
        again = true;
      }
      if (!tsn_seen_ || tsn_after(tsn, highest_tsn_)) {
        highest_tsn_ = tsn;
        tsn_seen_ = true;
      }
      data = true;
    }
    at += (length + 3) & ~std::size_t{3};
  }
  if (!data) {
    return Kind::control;
  }
  return again ? Kind::data_again : Kind::data;
}

std::int64_t Pacer::depth() const {
  const auto of_rate = static_cast<std::int64_t>(rate_ * burst_us);
  return std::max(of_rate, static_cast<std::int64_t>(burst_packets * packet_size) * micro);
}

void Pacer::refill(std::int64_t now_us) {
  if (now_us <= last_us_) {
    return;
  }
  // A second's worth at most, whatever the gap: the bucket is far smaller.
  const std::int64_t elapsed = std::min<std::int64_t>(now_us - last_us_, 1'000'000);
  last_us_ = now_us;
  tokens_ = std::min(tokens_ + static_cast<std::int64_t>(rate_ * static_cast<std::uint64_t>(elapsed)), depth());
}

void Pacer::set_rate(std::uint64_t bytes_per_second, std::int64_t now_us) {
  const bool was_paced = rate_ != 0;
  refill(now_us);
  last_us_ = std::max(last_us_, now_us);
  rate_ = bytes_per_second;
  // Pacing starts with a full bucket: until now nothing held the packets.
  tokens_ = was_paced ? std::min(tokens_, depth()) : depth();
}

bool Pacer::offer(const std::uint8_t* packet, std::size_t size, std::int64_t now_us) {
  const Kind kind = classify(packet, size);
  if (kind == Kind::control) {
    return true;
  }
  refill(now_us);
  if (queue_.empty() && (rate_ == 0 || tokens_ > 0)) {
    tokens_ -= static_cast<std::int64_t>(size) * micro;
    return true;
  }
  keep(packet, size, kind == Kind::data_again);
  return false;
}

void Pacer::keep(const std::uint8_t* packet, std::size_t size, bool at_front) {
  std::vector<std::uint8_t> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(packet, packet + size);
  queued_bytes_ += size;
  if (at_front) {
    queue_.push_front(std::move(copy));
  } else {
    queue_.push_back(std::move(copy));
  }
}

std::optional<std::int64_t> Pacer::next_due(std::int64_t now_us) const {
  if (queue_.empty()) {
    return std::nullopt;
  }
  if (rate_ == 0 || tokens_ > 0) {
    return now_us;
  }
  const auto missing = static_cast<std::uint64_t>(1 - tokens_);
  return std::max(now_us, last_us_) + static_cast<std::int64_t>((missing + rate_ - 1) / rate_);
}

}  // namespace quillbay::webrtc_detail
