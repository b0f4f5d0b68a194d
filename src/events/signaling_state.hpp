#pragma once

#include <cstdint>
#include <string_view>

namespace quillbay {

// The state of the signaling connection.
enum class SignalingState : std::uint8_t {
  disconnected = 0,
  connecting = 1,
  connected = 2,
};

// "disconnected", "connecting" or "connected".
constexpr std::string_view signaling_state_name(SignalingState state) {
  switch (state) {
    case SignalingState::connecting:
      return "connecting";
    case SignalingState::connected:
      return "connected";
    case SignalingState::disconnected:
      break;
  }
  return "disconnected";
}

}  // namespace quillbay
