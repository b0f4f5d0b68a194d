#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/webrtc.hpp"
#include "runtime/result.hpp"

namespace quillbay::webrtc_detail {

// An ICE-server list in the form webrtcbin takes it.
struct IceConfig {
  std::optional<std::string> stun_server;  // "stun://host:port"
  std::vector<std::string> ignored_stun_urls;
  // "turn(s)://user:credential@host:port[?transport=...]" with the user and
  // credential percent-encoded, and the URL as given (for messages).
  struct Turn {
    std::string uri;
    std::string url;
  };
  std::vector<Turn> turn_servers;
};

Result<IceConfig> map_ice_servers(const std::vector<IceServer>& servers);

}  // namespace quillbay::webrtc_detail
