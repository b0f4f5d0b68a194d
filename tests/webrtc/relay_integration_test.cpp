#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "webrtc/support/peers.hpp"
#include "webrtc/support/turn_server.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

bool only_relay_candidates(const testing::PeerProbe& peer) {
  bool any = false;
  for (const auto& candidate : peer.candidates.values()) {
    if (candidate) {
      any = true;
      if (candidate->candidate.find(" typ relay") == std::string::npos) {
        return false;
      }
    }
  }
  return any;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    turn = std::make_unique<testing::TurnServer>();
    runtime.start();
  }

  std::vector<IceServer> servers(const testing::TurnServer::Credentials& credentials, const std::string& transport) {
    return {{{"turn:127.0.0.1:" + std::to_string(turn->port()) + "?transport=" + transport},
             credentials.username,
             credentials.credential}};
  }

  Runtime runtime{4};
  std::unique_ptr<testing::TurnServer> turn;
};

// With the relay-only seam every candidate is a relay candidate of coturn,
// and the channel opens and carries messages through it, over UDP and TCP.
TEST_F(Relay, ChannelOpensThroughCoturnWithTimeLimitedCredentials) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const auto start = std::chrono::steady_clock::now();
    auto pair = testing::negotiate_pair(runtime, servers(turn->credentials(), transport), {.relay_only = true});
    ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
    auto answerer = testing::ChannelProbe::attach(pair.answerer->channels.values().front());
    auto offerer = testing::ChannelProbe::attach(pair.offerer_channel);
    ASSERT_TRUE(offerer->wait_open());
    std::printf("%s relay: channel open after %.0f ms\n", transport.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_TRUE(run_on(runtime, pair.offerer_channel->send_text("through the relay")).has_value());
    EXPECT_TRUE(run_on(runtime, answerer->channel->send_binary(std::vector<std::uint8_t>(16384, 7))).has_value());
    ASSERT_TRUE(answerer->messages.wait_for_count(1, network_wait));
    ASSERT_TRUE(offerer->messages.wait_for_count(1, network_wait));
    EXPECT_EQ(answerer->messages.values().front().data.size(), 17u);
    EXPECT_EQ(offerer->messages.values().front().data.size(), 16384u);
    EXPECT_TRUE(only_relay_candidates(*pair.offerer));
    EXPECT_TRUE(only_relay_candidates(*pair.answerer));
    testing::close_pair(runtime, pair);
  }
}

// Credentials that coturn refuses give no candidates and no connection:
// nothing falls back to a direct path.
TEST_F(Relay, RefusedCredentialsGiveNoConnection) {
  const std::vector<std::pair<const char*, testing::TurnServer::Credentials>> cases = {
      {"expired", turn->credentials(-60)},
      {"wrong secret", turn->credentials(3600, "not-the-secret")},
  };
  for (const auto& [what, credentials] : cases) {
    SCOPED_TRACE(what);
    auto pair = testing::negotiate_pair(runtime, servers(credentials, "udp"), {.relay_only = true});
    EXPECT_FALSE(pair.answerer->channels.wait_for_count(1, 4s));
    for (const auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
      for (const auto& candidate : peer->candidates.values()) {
        EXPECT_FALSE(candidate.has_value()) << candidate->candidate;
      }
      EXPECT_FALSE(peer->states.wait_for_value(RtcPeerConnectionState::connected, 0ms));
    }
    testing::close_pair(runtime, pair);
  }
}

// "turns:" servers are reached over TLS, and only with a certificate that
// chains to the program's roots and names the server: through coturn's TLS
// listener with the development CA's certificate the channel opens;
// with a certificate of another CA nothing connects.
TEST_F(Relay, TurnOverTlsNeedsATrustedCertificate) {
  const std::filesystem::path certs = QUILLBAY_BINARY_DIR "/certs";
  struct Case {
    const char* what;
    std::string certificate;
    bool connects;
  };
  for (const Case& c : {Case{"trusted", "localhost", true}, Case{"untrusted", "other-localhost", false}}) {
    SCOPED_TRACE(c.what);
    testing::TurnServer tls_turn(
        testing::TurnServer::Tls{certs / (c.certificate + ".pem"), certs / (c.certificate + "-key.pem")});
    const auto credentials = tls_turn.credentials();
    const std::vector<IceServer> servers = {
        {{"turns:127.0.0.1:" + std::to_string(tls_turn.tls_port())}, credentials.username, credentials.credential}};
    auto pair = testing::negotiate_pair(runtime, servers, {.relay_only = true});
    if (!c.connects) {
      EXPECT_FALSE(pair.answerer->channels.wait_for_count(1, 4s));
      for (const auto* peer : {pair.offerer.get(), pair.answerer.get()}) {
        for (const auto& candidate : peer->candidates.values()) {
          EXPECT_FALSE(candidate.has_value()) << candidate->candidate;
        }
      }
      testing::close_pair(runtime, pair);
      continue;
    }
    ASSERT_TRUE(pair.answerer->channels.wait_for_count(1, network_wait));
    auto answerer = testing::ChannelProbe::attach(pair.answerer->channels.values().front());
    auto offerer = testing::ChannelProbe::attach(pair.offerer_channel);
    ASSERT_TRUE(offerer->wait_open());
    EXPECT_TRUE(run_on(runtime, pair.offerer_channel->send_text("over TLS")).has_value());
    ASSERT_TRUE(answerer->messages.wait_for_count(1, network_wait));
    EXPECT_TRUE(only_relay_candidates(*pair.offerer));
    EXPECT_TRUE(only_relay_candidates(*pair.answerer));
    testing::close_pair(runtime, pair);
  }
}

}  // namespace
}  // namespace quillbay::testing
