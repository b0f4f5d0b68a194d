#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/webrtc.hpp"
#include "runtime/result.hpp"

namespace quillbay::webrtc_detail {

// What a WebRTC stack can use of an ICE-server list.
struct IceServerSupport {
  bool stun_over_tls = false;    // "stuns:" URLs
  std::size_t stun_servers = 1;  // STUN URLs used; later ones are left out
};

// An ICE-server list without what the stack cannot use, and for each kind
// of URL left out one whole log line that says so.
struct UsableIceServers {
  std::vector<IceServer> servers;
  std::vector<std::string> notices;
};

// Leaves out the URLs that `support` rules out, and the entries left without
// URLs; keeps everything else as it is, in order. Does not parse the URLs
// beyond their scheme: a malformed one is for the stack to refuse.
UsableIceServers usable_ice_servers(const std::vector<IceServer>& servers, const IceServerSupport& support);

// An ICE-server list in the form webrtcbin takes it.
struct IceConfig {
  std::optional<std::string> stun_server;  // "stun://host:port"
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
