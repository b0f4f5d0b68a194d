#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/webrtc.hpp"
#include "runtime/result.hpp"

namespace quillbay::webrtc_detail {

// A server's host (a name, or an address; IPv6 without brackets) and port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

enum class RelayTransport { udp, tcp, tls };

// An ICE-server list in the form the ICE agent takes it.
struct IceConfig {
  std::optional<HostPort> stun_server;  // the agent takes one
  std::vector<std::string> ignored_stun_urls;
  struct Turn {
    HostPort server;
    RelayTransport transport = RelayTransport::udp;
    std::string username;
    std::string credential;
    std::string url;  // as given, for messages
  };
  // A "turn:" URL without a transport gives one entry for UDP and one for TCP.
  std::vector<Turn> turn_servers;
};

Result<IceConfig> map_ice_servers(const std::vector<IceServer>& servers);

}  // namespace quillbay::webrtc_detail
