#include "webrtc/sctp/dcep.hpp"

namespace quillbay::webrtc_detail {
namespace {

// The fixed part: type, channel type, priority, reliability parameter, label
// length, protocol length.
constexpr std::size_t fixed_size = 12;

std::uint32_t read_be(const std::uint8_t* at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = value << 8 | at[i];
  }
  return value;
}

}  // namespace

std::optional<DcepOpen> read_dcep_open(const std::uint8_t* message, std::size_t size) {
  if (size < fixed_size || message[0] != DcepOpen::message_type) {
    return std::nullopt;
  }
  const std::size_t label_size = read_be(message + 8, 2);
  const std::size_t protocol_size = read_be(message + 10, 2);
  if (fixed_size + label_size + protocol_size > size) {
    return std::nullopt;
  }
  DcepOpen open;
  open.channel_type = message[1];
  open.priority = static_cast<std::uint16_t>(read_be(message + 2, 2));
  open.reliability = read_be(message + 4, 4);
  const auto* label = reinterpret_cast<const char*>(message + fixed_size);
  open.label.assign(label, label_size);
  open.protocol.assign(label + label_size, protocol_size);
  return open;
}

}  // namespace quillbay::webrtc_detail
