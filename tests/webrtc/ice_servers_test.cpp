/*
 * Checks how ICE server entries written as URLs are handled at three levels. map_ice_servers turns
 * entries into the agent's STUN server and TURN relays. usable_ice_servers drops URLs the stack
 * cannot use and gives one notice per kind. create_peer_connection refuses a malformed list with
 * an error that names the offending URL. Each test walks a table of cases and labels every failure
 * with the case's URL or label.
 */
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/private_network.hpp"
#include "webrtc/ice/ice_config.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay::testing {
namespace {

using webrtc_detail::IceServerSupport;
using webrtc_detail::map_ice_servers;
using webrtc_detail::usable_ice_servers;

using webrtc_detail::HostPort;
using webrtc_detail::RelayTransport;

// From the cases: STUN and plain TURN default to port 3478 and turns to 5349, the scheme is
// matched without regard to case, and a bracketed IPv6 host loses its brackets.
TEST(IceServers, UrlsMapToAgentServers) {
  // One expected relay entry, compared field by field with what the mapping produced.
  struct Turn {
    HostPort server;
    RelayTransport transport;
    std::string username;
    std::string credential;
  };
  // stun stays empty when the entry has no STUN URL.
  struct Case {
    IceServer server;
    std::vector<Turn> turn;
    std::optional<HostPort> stun;
  };
  // In the last case, "turn:t.example.org:80" has no transport, so it yields two relays, UDP first
  // and then TCP. Its STUN server is a.example.org, the first STUN URL, on the default port 3478.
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
    // Each case is mapped as a one-entry list; a failure stops that case and prints the mapper's
    // error.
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
      // Every relay carries the URL it came from, which in each case here is the entry's last URL.
      EXPECT_EQ(got.url, c.server.urls.back()) << c.server.urls.front();
    }
  }
}

// What the stack cannot use is left out with one line per kind; the rest
// stays as it was, in order, with its credentials.
TEST(IceServers, UnusableUrlsAreLeftOut) {
  // kept and notices are the exact expected output, in order; support is the stack's capability as
  // given to usable_ice_servers.
  struct Case {
    const char* label;
    std::vector<IceServer> servers;
    IceServerSupport support;
    std::vector<IceServer> kept;
    std::vector<std::string> notices;
  };
  const IceServer turn{{"turn:t.example.org?transport=udp", "turns:t.example.org"}, "u", "p"};
  // The singular notice for one dropped stuns URL; two dropped give "2 server URLs".
  const std::string tls_one = "[peer-connection] STUN over TLS is not supported, 1 server URL ignored";
  // Trace "a second stun server": stun:a is kept. The second entry's stun:b and stun:c both go, so
  // that entry vanishes and one notice counts 2. With support {true, 2}, stuns:a and stun:b are
  // kept and only stun:c goes.
  const std::vector<Case> cases = {
      {"nothing to leave out",
       {{{"stun:a.example.org"}, {}, {}}, turn},
       {},
       {{{"stun:a.example.org"}, {}, {}}, turn},
       {}},
      {"an entry of stuns only goes", {{{"stuns:a.example.org:5349"}, "u", "p"}, turn}, {}, {turn}, {tls_one}},
      {"stuns among other urls",
       {{{"STUNS:a.example.org", "stun:b.example.org", "stuns:c"}, {}, {}}},
       {},
       {{{"stun:b.example.org"}, {}, {}}},
       {"[peer-connection] STUN over TLS is not supported, 2 server URLs ignored"}},
      {"a second stun server",
       {{{"stun:a.example.org"}, {}, {}}, {{"stun:b.example.org", "stun:c"}, {}, {}}, turn},
       {},
       {{{"stun:a.example.org"}, {}, {}}, turn},
       {"[peer-connection] only the first STUN server is used, 2 more ignored"}},
      {"stuns does not count as the first stun",
       {{{"stuns:a"}, {}, {}}, {{"stun:b"}, {}, {}}},
       {},
       {{{"stun:b"}, {}, {}}},
       {tls_one}},
      {"a stack with stuns and two stun servers",
       {{{"stuns:a", "stun:b", "stun:c"}, {}, {}}},
       {true, 2},
       {{{"stuns:a", "stun:b"}, {}, {}}},
       {"[peer-connection] only the first STUN server is used, 1 more ignored"}},
      {"malformed urls are kept for the stack to refuse",
       {{{"stun", "http://x", "turn:bad host"}, "u", "p"}},
       {},
       {{{"stun", "http://x", "turn:bad host"}, "u", "p"}},
       {}},
      {"empty list", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Returns the kept servers and the notice lines separately; credentials pass through
    // untouched.
    auto usable = usable_ice_servers(c.servers, c.support);
    ASSERT_EQ(usable.servers.size(), c.kept.size()) << c.label;
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(usable.servers[i].urls, c.kept[i].urls) << c.label;
      EXPECT_EQ(usable.servers[i].username, c.kept[i].username) << c.label;
      EXPECT_EQ(usable.servers[i].credential, c.kept[i].credential) << c.label;
    }
    EXPECT_EQ(usable.notices, c.notices) << c.label;
  }
}

// Refused lists include a bad scheme, a missing host, empty, out-of-range or non-numeric ports, a
// space in the host, a query on STUN, an unknown transport, a user in the URL, and TURN without
// username or credential.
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
      {{"stun:[::1"}, {}, {}},
      {{"turn:host?transport=sctp"}, "u", "p"},
      {{"turn:user@host"}, "u", "p"},
      {{"turn:host"}, {}, "p"},
      {{"turn:host"}, "u", {}},
      {{"stun:good.example.org", "turn:bad host"}, "u", "p"},
  };
  for (const auto& server : cases) {
    auto created = create_peer_connection(runtime.executor(), {server});
    // The error must contain the entry's last URL, which in the mixed entry is the bad TURN one.
    ASSERT_FALSE(created.has_value()) << server.urls.back();
    EXPECT_NE(created.error().find(server.urls.back()), std::string::npos) << created.error();
  }
  // A usable list still creates a connection, also when it holds what the
  // stack leaves out.
  for (const std::vector<IceServer>& servers : std::vector<std::vector<IceServer>>{
           {{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, "u:1", "p/2"}},
           {{{"stuns:127.0.0.1:5349"}, {}, {}}, {{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"}, {}, {}}}}) {
    ::testing::internal::CaptureStderr();
    // stderr is captured around creation because the notices are printed there.
    auto created = create_peer_connection(runtime.executor(), servers);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(created.has_value()) << created.error();
    // Only the two-entry list holds URLs the stack leaves out, so its stderr must hold exactly
    // both notices, in order, each ending in a newline.
    if (servers.size() == 2) {
      EXPECT_EQ(err,
                "[peer-connection] STUN over TLS is not supported, 1 server URL ignored\n"
                "[peer-connection] only the first STUN server is used, 1 more ignored\n");
    }
  }
}

}  // namespace
}  // namespace quillbay::testing
