// The association's handshake between two SCTP associations of this process
// joined in memory on the network thread: a lost handshake packet goes
// again after the first timeout the association was given.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "webrtc/sctp/sctp.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/support/on_network.hpp"
#include "webrtc/support/sctp_ends.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay::webrtc_detail {
namespace {

using namespace std::chrono_literals;
using testing::eventually_on_network;
using testing::on_network;
using testing::SctpEnd;
namespace chunk = testing::sctp_chunk;

constexpr std::chrono::milliseconds first_timeout{40};

class SctpHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initialize_webrtc().has_value());
    runtime.start();
    client->other = server;
    server->other = client;
  }
  void TearDown() override {
    on_network([&] {
      client->sctp.reset();
      server->sctp.reset();
      client->other.reset();
      server->other.reset();
    });
    runtime.stop();
    runtime.join();
  }

  // Both ends start their association, as both do once DTLS is up; the
  // client's channel opens once it is up.
  void start() {
    on_network([&] {
      client->sctp = std::make_unique<SctpTransport>(*client, true, default_sctp_port, first_timeout);
      server->sctp = std::make_unique<SctpTransport>(*server, false, default_sctp_port, first_timeout);
      client->sctp->open_channel(channel);
      EXPECT_EQ(server->sctp->start(), "");
      EXPECT_EQ(client->sctp->start(), "");
    });
  }

  // The channel and its message reached the server.
  void expect_channel_at_server() {
    ASSERT_TRUE(eventually_on_network([&] { return client->up && server->up && !server->arrived.empty(); }));
    on_network([&] {
      EXPECT_EQ(server->arrived.front()->label(), "quill-bay");
      EXPECT_EQ(client->down, "");
      EXPECT_EQ(server->down, "");
    });
  }

  Runtime runtime{1};
  std::shared_ptr<SctpEnd> client = std::make_shared<SctpEnd>(runtime.executor());
  std::shared_ptr<SctpEnd> server = std::make_shared<SctpEnd>(runtime.executor());
  std::shared_ptr<NetDataChannel> channel = client->make_channel("quill-bay");
};

// Both ends send an INIT, so a handshake packet goes again only where both
// are lost: after the first timeout (not usrsctp's 1 s), and the
// association comes up with the channel.
struct Loss {
  const char* what;
  std::uint8_t chunk;
  bool client;
  bool server;
};

class LostHandshakePacket : public SctpHandshake, public ::testing::WithParamInterface<Loss> {};

TEST_P(LostHandshakePacket, GoesAgainAndTheAssociationComesUp) {
  const Loss loss = GetParam();
  for (auto [end, loses] : {std::pair{client, loss.client}, std::pair{server, loss.server}}) {
    if (!loses) {
      continue;
    }
    end->lose = [type = loss.chunk, lost = false](const std::vector<std::uint8_t>& types) mutable {
      if (lost || std::ranges::find(types, type) == types.end()) {
        return false;
      }
      lost = true;
      return true;
    };
  }
  start();
  ASSERT_NO_FATAL_FAILURE(expect_channel_at_server());
  on_network([&] {
    for (const auto* end : {client.get(), server.get()}) {
      if (end == client.get() ? loss.client : loss.server) {
        const auto sent = std::ranges::count_if(
            end->sent, [&](const auto& types) { return std::ranges::find(types, loss.chunk) != types.end(); });
        EXPECT_GE(sent, 2) << "the lost packet was not sent again";
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Packets, LostHandshakePacket,
                         ::testing::Values(Loss{"BothInits", chunk::init, true, true},
                                           Loss{"BothCookieEchoes", chunk::cookie_echo, true, true}),
                         [](const auto& instance) { return std::string(instance.param.what); });

}  // namespace
}  // namespace quillbay::webrtc_detail
