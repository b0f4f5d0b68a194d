#include <gtest/gtest.h>

#include "platform/webrtc/ice_config.hpp"
#include "runtime/runtime.hpp"
#include "webrtc/support/netns.hpp"

namespace quillbay {
namespace {

using webrtc_detail::map_ice_servers;

using webrtc_detail::HostPort;
using webrtc_detail::RelayTransport;

TEST(IceServers, UrlsMapToAgentServers) {
  struct Turn {
    HostPort server;
    RelayTransport transport;
    std::string username;
    std::string credential;
  };
  struct Case {
    IceServer server;
    std::vector<Turn> turn;
    std::optional<HostPort> stun;
  };
  const std::vector<Case> cases = {
      {{{"stun:stun.example.org"}, {}, {}}, {}, HostPort{"stun.example.org", 3478}},
      {{{"STUN:127.0.0.1:19302"}, {}, {}}, {}, HostPort{"127.0.0.1", 19302}},
      {{{"stun:[::1]:3479"}, {}, {}}, {}, HostPort{"::1", 3479}},
      {{{"turn:turn.example.org?transport=tcp"}, "user", "pass"},
       {{{"turn.example.org", 3478}, RelayTransport::tcp, "user", "pass"}},
       {}},
      {{{"turns:turn.example.org"}, "u", "p"}, {{{"turn.example.org", 5349}, RelayTransport::tls, "u", "p"}}, {}},
      // Time-limited credentials ("expiry:user", a Base64 secret) go as given.
      {{{"turn:127.0.0.1:3478?transport=udp"}, "1700000000:dev ice", "a/b+c=="},
       {{{"127.0.0.1", 3478}, RelayTransport::udp, "1700000000:dev ice", "a/b+c=="}},
       {}},
      // Without a transport: UDP and TCP.
      {{{"stun:a.example.org", "stun:b.example.org", "turn:t.example.org:80"}, "u", "p"},
       {{{"t.example.org", 80}, RelayTransport::udp, "u", "p"}, {{"t.example.org", 80}, RelayTransport::tcp, "u", "p"}},
       HostPort{"a.example.org", 3478}},
  };
  for (const auto& c : cases) {
    auto config = map_ice_servers({c.server});
    ASSERT_TRUE(config.has_value()) << c.server.urls.front() << ": " << config.error();
    EXPECT_EQ(config->stun_server, c.stun) << c.server.urls.front();
    ASSERT_EQ(config->turn_servers.size(), c.turn.size()) << c.server.urls.front();
    for (std::size_t i = 0; i < c.turn.size(); ++i) {
      const auto& got = config->turn_servers[i];
      EXPECT_EQ(got.server, c.turn[i].server) << c.server.urls.front();
      EXPECT_EQ(got.transport, c.turn[i].transport) << c.server.urls.front();
      EXPECT_EQ(got.username, c.turn[i].username) << c.server.urls.front();
      EXPECT_EQ(got.credential, c.turn[i].credential) << c.server.urls.front();
      EXPECT_EQ(got.url, c.server.urls.back()) << c.server.urls.front();
    }
  }
  auto two_stun = map_ice_servers({{{"stun:a.example.org"}, {}, {}}, {{"stun:b.example.org"}, {}, {}}});
  ASSERT_TRUE(two_stun.has_value());
  EXPECT_EQ(two_stun->ignored_stun_urls, std::vector<std::string>{"stun:b.example.org"});
}

TEST(IceServers, UnusableUrlsFailCreation) {
  QB_REQUIRE_PRIVATE_NETWORK();
  Runtime runtime(1);
  const std::vector<IceServer> cases = {
      {{"http://example.org"}, {}, {}},
      {{"stun"}, {}, {}},
      {{"stun:"}, {}, {}},
      {{"stun:host:"}, {}, {}},
      {{"stun:host:99999"}, {}, {}},
      {{"stun:host:12ab"}, {}, {}},
      {{"stun:ho st"}, {}, {}},
      {{"stun:host?transport=udp"}, {}, {}},
      {{"stuns:host"}, {}, {}},
      {{"stun:[::1"}, {}, {}},
      {{"turn:host?transport=sctp"}, "u", "p"},
      {{"turn:user@host"}, "u", "p"},
      {{"turn:host"}, {}, "p"},
      {{"turn:host"}, "u", {}},
      {{"stun:good.example.org", "turn:bad host"}, "u", "p"},
  };
  for (const auto& server : cases) {
    auto created = create_peer_connection(runtime.executor(), {server});
    ASSERT_FALSE(created.has_value()) << server.urls.back();
    EXPECT_NE(created.error().find(server.urls.back()), std::string::npos) << created.error();
  }
  // A usable list still creates a connection.
  auto created = create_peer_connection(
      runtime.executor(), {{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, "u:1", "p/2"}});
  EXPECT_TRUE(created.has_value()) << created.error();
}

}  // namespace
}  // namespace quillbay
