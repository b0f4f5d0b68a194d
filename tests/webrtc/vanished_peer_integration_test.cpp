#include <algorithm>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "webrtc/support/echo_peer_fixture.hpp"
#include "webrtc/support/forged_icmp.hpp"
#include "webrtc/support/peers.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

// A connection to an echoing peer process whose channel has carried "ping"
// there and back.
class VanishedPeer : public EchoPeerTest {
 protected:
  void SetUp() override {
    EchoPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(watch_channel());
    ASSERT_TRUE(run_on(runtime, channel()->send_text("ping")).has_value());
    ASSERT_TRUE(probe->messages.wait_for_count(1, network_wait));
    const auto echoed = probe->messages.values().front();
    EXPECT_EQ(std::string(echoed.data.begin(), echoed.data.end()), "ping");
  }
};

// A peer process killed mid-transfer: its closed port answers with an ICMP
// port-unreachable and nothing authenticated comes after it, so the
// connection turns "failed" within a few seconds of the kill (not after the
// 30 s that a silent peer gets, unless the program cannot read such
// answers); the open channel is reported closed, the blocked sender ends
// with a failure, and closing takes no time.
TEST_F(VanishedPeer, KilledPeerEndsInFailedAndClosesPromptly) {
  // Keep the channel busy so that data is queued when the peer goes.
  std::atomic<bool> stop{false};
  auto flood = [&]() -> boost::asio::awaitable<std::string> {
    std::vector<std::uint8_t> chunk(16 * 1024, 0x5a);
    while (!stop) {
      if (auto sent = co_await channel()->send_binary(chunk); !sent) {
        co_return sent.error();
      }
    }
    co_return "";
  };
  auto flooding = boost::asio::co_spawn(runtime.executor(), flood(), boost::asio::use_future);
  std::this_thread::sleep_for(500ms);
  peer->kill();
  const auto killed = std::chrono::steady_clock::now();

  EXPECT_TRUE(peer->offerer->states.wait_for_value(RtcPeerConnectionState::failed, network_wait));
  const auto failed_after = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(failed_after, vanished_peer_limit());
  EXPECT_TRUE(peer->offerer->ice_states.wait_for_value(IceConnectionState::failed, network_wait));
  EXPECT_TRUE(probe->wait_closed(network_wait));
  EXPECT_FALSE(channel()->is_open());
  ASSERT_EQ(flooding.wait_for(5s), std::future_status::ready);
  stop = true;
  EXPECT_NE(flooding.get(), "") << "sending to a vanished peer kept succeeding";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_on(runtime, peer->offerer->connection->close(), 10s).has_value());
  const auto close_took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(close_took, 2s);
  std::printf("failed %.1f s after the kill; close took %.0f ms\n", std::chrono::duration<double>(failed_after).count(),
              std::chrono::duration<double, std::milli>(close_took).count());
}

// Forges a closed-port report for every pair of UDP sockets on loopback, so
// that each selected socket of either process hears that its remote's port
// is closed.
void forge_reports_for_every_socket() {
  const auto ports = loopback_udp_ports();
  for (const auto from : ports) {
    for (const auto to : ports) {
      if (from != to) {
        ASSERT_TRUE(forge_unreachable(from, to));
      }
    }
  }
}

// A closed-port report is an unauthenticated packet: while the peer answers,
// a stream of forged ones changes nothing. Only a peer that also stays
// silent (here stopped) is given up, a few seconds after the report rather
// than after the 30 s that silence alone takes.
TEST_F(VanishedPeer, ForgedClosedPortReportsEndOnlyASilentPeer) {
  if (!closed_ports_noticed()) {
    GTEST_SKIP() << "this program does not read sockets through the GRO receiver";
  }
  // Idle but for the reports: 40 rounds over 4 s, each past the confirmation time of the one before.
  for (int round = 0; round < 40; ++round) {
    forge_reports_for_every_socket();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(run_on(runtime, channel()->send_text("still there")).has_value());
  ASSERT_TRUE(probe->messages.wait_for_count(2, network_wait));
  EXPECT_EQ(std::ranges::count(peer->offerer->states.values(), RtcPeerConnectionState::failed), 0);
  EXPECT_EQ(probe->count("close"), 0);

  peer->stop();
  const auto stopped = std::chrono::steady_clock::now();
  forge_reports_for_every_socket();
  EXPECT_TRUE(peer->offerer->states.wait_for_value(RtcPeerConnectionState::failed, network_wait));
  const auto failed_after = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(failed_after, 10s);
  EXPECT_TRUE(probe->wait_closed(network_wait));
  std::printf("a stopped peer with a forged report failed after %.1f s\n",
              std::chrono::duration<double>(failed_after).count());
  peer->kill();
}

}  // namespace
}  // namespace quillbay::testing
