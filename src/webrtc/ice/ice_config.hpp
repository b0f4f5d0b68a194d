#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "webrtc/ice/ice_server.hpp"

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

// A server's host (a name, or an address; IPv6 without brackets) and port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

enum class RelayTransport { udp, tcp, tls };

// An ICE-server list in the form the ICE agent takes it.
struct IceConfig {
  std::optional<HostPort> stun_server;  // the agent takes one: the first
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
