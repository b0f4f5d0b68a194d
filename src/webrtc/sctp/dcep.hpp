#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillbay::webrtc_detail {

// DATA_CHANNEL_OPEN of the data channel establishment protocol (RFC 8832
// §5.1): the peer's request for a channel on the stream it came on.
struct DcepOpen {
  static constexpr std::uint8_t message_type = 0x03;
  static constexpr std::uint8_t unordered = 0x80;  // in channel_type

  std::uint8_t channel_type = 0;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  bool operator==(const DcepOpen&) const = default;
};

// The open message in `message`; nothing when it is another message or its
// label and protocol run past its end.
std::optional<DcepOpen> read_dcep_open(const std::uint8_t* message, std::size_t size);

}  // namespace quillbay::webrtc_detail
