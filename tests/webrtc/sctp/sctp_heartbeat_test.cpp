// Two SCTP associations of this process joined in memory on the network
// thread, as DTLS would carry their packets.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/sctp/sctp.hpp"
#include "webrtc/sdp/sdp.hpp"
#include "webrtc/support/on_network.hpp"
#include "webrtc/support/sctp_ends.hpp"
#include "webrtc/thread/network_thread.hpp"
#include "webrtc/webrtc.hpp"

namespace quillbay::webrtc_detail {
namespace {

using namespace std::chrono_literals;

using testing::sctp_chunk::heartbeat;
using testing::sctp_chunk::heartbeat_ack;
using End = testing::SctpEnd;

using testing::eventually_on_network;
using testing::on_network;

// Two associations joined on the network thread, up when the test starts.
class SctpHeartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initialize_webrtc().has_value());
    client->other = server;
    server->other = client;
    on_network([&] {
      client->sctp = std::make_unique<SctpTransport>(*client, true, default_sctp_port);
      server->sctp = std::make_unique<SctpTransport>(*server, false, default_sctp_port);
      EXPECT_EQ(server->sctp->start(), "");
      EXPECT_EQ(client->sctp->start(), "");
    });
    ASSERT_TRUE(eventually_on_network([&] { return client->up && server->up; }));
  }
  void TearDown() override {
    on_network([&] {
      client->sctp.reset();
      server->sctp.reset();
      client->other.reset();
      server->other.reset();
    });
  }

  std::shared_ptr<End> client = std::make_shared<End>();
  std::shared_ptr<End> server = std::make_shared<End>();
};

// What the transport relies on when a peer's port is reported closed: a
// heartbeat goes out at once, and a live peer acknowledges it.
TEST_F(SctpHeartbeat, ARequestedHeartbeatGoesOutAtOnceAndIsAnswered) {
  const auto [sent_before, answered_before] = on_network([&] {
    const std::size_t before = client->sent.size();
    client->sctp->request_heartbeat();
    EXPECT_TRUE(client->sent_chunk(heartbeat, before)) << "no heartbeat went out during the request";
    return std::pair{before, server->sent.size()};
  });
  EXPECT_TRUE(eventually_on_network([&, from = answered_before] { return server->sent_chunk(heartbeat_ack, from); }));
  EXPECT_GT(sent_before, 0u);
}

// The peer's close (an ABORT, with SO_LINGER 0) ends the association on
// this side with the cause the connection then gives.
TEST_F(SctpHeartbeat, AnAbortFromThePeerEndsTheAssociationWithItsCause) {
  on_network([&] { client->sctp->close(); });
  EXPECT_TRUE(eventually_on_network([&] { return !server->down.empty(); }));
  EXPECT_EQ(on_network([&] { return server->down; }), "the peer aborted the association");
}

}  // namespace
}  // namespace quillbay::webrtc_detail
