// Two devices in one process over real loopback WebRTC, with signaling
// replaced by a relay that hands frames across through the relay tasks.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peer_connection/manager_harness.hpp"
#include "runtime/runtime.hpp"
#include "support/private_network.hpp"

namespace quillbay::testing {
namespace {

constexpr auto device_a = "device-a";
constexpr auto device_b = "device-b";

PeerConnectionManagerOptions loopback_options(
    std::chrono::steady_clock::duration deadline = default_channel_open_deadline) {
  PeerConnectionManagerOptions options;
  // No STUN or TURN: host candidates on loopback are all that ICE needs here.
  options.ice_server_source = []() -> boost::asio::awaitable<Result<std::vector<IceServerEntry>>> {
    co_return std::vector<IceServerEntry>{};
  };
  options.channel_open_deadline = deadline;
  return options;
}

class ManagerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    runtime = std::make_unique<Runtime>(4);
    runtime->start();
    make_devices(loopback_options());
  }

  void TearDown() override {
    relay.reset();
    a.reset();
    b.reset();
    runtime.reset();
  }

  void make_devices(PeerConnectionManagerOptions options) {
    relay.reset();
    a = std::make_unique<TestDevice>(device_a, options);
    b = std::make_unique<TestDevice>(device_b, options);
    relay = std::make_unique<FakeRelay>(runtime->executor(), *a, *b);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(runtime->executor(), std::move(task));
  }

  bool both_connected() {
    return a->recorder.saw_peer_state(device_b, PeerConnectionState::connected) &&
           b->recorder.saw_peer_state(device_a, PeerConnectionState::connected);
  }

  void connect_a_to_b() {
    auto offer = run(a->connect_to(device_b));
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(eventually([&] { return both_connected(); }, network_wait))
        << "the data channel did not open on both sides";
  }

  std::filesystem::path outgoing_file(TestDevice& device, const std::string& name, const std::string& data) {
    auto path = device.outgoing_folder() / name;
    write_file(path, data);
    return path;
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<TestDevice> b;
  std::unique_ptr<FakeRelay> relay;
};

TEST_F(ManagerPair, FilesMoveBothWaysAndDisconnectEndsBothSessions) {
  connect_a_to_b();
  EXPECT_EQ(a->recorder.peer_states(device_b), std::vector{PeerConnectionState::connected});
  EXPECT_EQ(b->recorder.peer_states(device_a), std::vector{PeerConnectionState::connected});

  const std::string to_b = pattern_bytes(300'000, 1);
  auto sent = run(a->manager->send_file(device_b, outgoing_file(*a, "report.bin", to_b).string()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(read_file(b->receive_folder() / "report.bin"), to_b);
  // B's event reaches its recorder through the bus, maybe after A's answer.
  ASSERT_TRUE(eventually([&] { return !b->recorder.transfer_events<FileTransferCompleted>().empty(); }));
  ASSERT_EQ(b->recorder.transfer_events<FileTransferCompleted>().size(), 1u);
  EXPECT_EQ(b->recorder.transfer_events<FileTransferCompleted>()[0].transfer_id, *sent);

  // The answering side sends over the channel it received.
  const std::string to_a = pattern_bytes(40'000, 2);
  auto back = run(b->manager->send_file(device_a, outgoing_file(*b, "reply.txt", to_a).string()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(read_file(a->receive_folder() / "reply.txt"), to_a);

  auto disconnected = run(a->manager->disconnect(device_b));
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_FALSE(run(a->has_session(device_b)));
  // B learns of it from its channel closing, and tears its session down.
  EXPECT_TRUE(eventually([&] { return b->recorder.saw_peer_state(device_a, PeerConnectionState::disconnected); },
                         network_wait));
  EXPECT_TRUE(eventually([&] { return !run(b->has_session(device_a)); }));
  EXPECT_EQ(run(a->manager->send_file(device_b, (a->outgoing_folder() / "report.bin").string())).error(),
            "No peer connection exists for device-b");
  auto gone = run(a->manager->disconnect(device_b));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No connection to device-b exists");

  // The peers can connect again afterwards.
  connect_a_to_b();
}

TEST_F(ManagerPair, CandidatesThatOvertakeOfferAndAnswerWaitAndAreApplied) {
  // Offers and answers are held back, so every candidate arrives first: on B
  // before any session exists, on A before the answer is set.
  relay->set_policy(
      [](const std::string&, const OutgoingSignalingMessage& m) -> std::optional<std::chrono::milliseconds> {
        return m.type() == "candidate" ? 0ms : 400ms;
      });
  connect_a_to_b();
  const auto deliveries = relay->deliveries();
  auto first_of = [&](const std::string& from, const std::string& type) {
    return std::ranges::find_if(deliveries, [&](const auto& d) { return d.from == from && d.type == type; });
  };
  ASSERT_NE(first_of(device_a, "candidate"), deliveries.end());
  EXPECT_LT(first_of(device_a, "candidate"), first_of(device_a, "offer"));
  EXPECT_EQ(run(a->pending_count(device_b)), 0u);
  EXPECT_EQ(run(b->pending_count(device_a)), 0u);
}

TEST_F(ManagerPair, CrossingOffersAreBothRefused) {
  relay->set_policy(
      [](const std::string&, const OutgoingSignalingMessage& m) -> std::optional<std::chrono::milliseconds> {
        return m.type() == "offer" ? 300ms : 0ms;
      });
  ASSERT_TRUE(run(a->connect_to(device_b)));
  ASSERT_TRUE(run(b->connect_to(device_a)));
  ASSERT_TRUE(eventually([&] { return relay->count(device_a, "offer") == 1 && relay->count(device_b, "offer") == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relay->count(device_a, "answer") + relay->count(device_b, "answer"), 0u);
  EXPECT_FALSE(both_connected());
  // Each side keeps its own offering session until the page disconnects.
  EXPECT_TRUE(run(a->has_session(device_b)));
  EXPECT_TRUE(run(b->has_session(device_a)));
  EXPECT_TRUE(run(a->manager->disconnect(device_b)));
  EXPECT_TRUE(run(b->manager->disconnect(device_a)));
  connect_a_to_b();
}

TEST_F(ManagerPair, DisconnectDuringReceiveDeletesTheTemporaryFile) {
  connect_a_to_b();
  const std::string data = pattern_bytes(48 * 1024 * 1024, 3);
  auto path = outgoing_file(*a, "large.bin", data).string();
  auto sending =
      boost::asio::co_spawn(runtime->executor(), a->manager->send_file(device_b, path), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return !b->recorder.transfer_events<FileTransferProgress>().empty(); }, network_wait));
  ASSERT_TRUE(b->recorder.transfer_events<FileTransferCompleted>().empty()) << "the transfer ended too soon";

  ASSERT_TRUE(run(b->manager->disconnect(device_a)));
  EXPECT_TRUE(folder_entries(b->receive_folder()).empty());
  // The page hears that the file will not come, once.
  const auto failed = b->recorder.transfer_events<FileTransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, transfer_abandoned_message);
  EXPECT_EQ(failed[0].file_name, std::optional<std::string>("large.bin"));
  EXPECT_EQ(failed[0].device_id, device_a);
  EXPECT_FALSE(failed[0].outgoing);
  // How soon A notices depends on the stack; if it does, the send failed.
  if (sending.wait_for(10s) == std::future_status::ready) {
    EXPECT_FALSE(sending.get());
  }
  EXPECT_TRUE(folder_entries(b->receive_folder()).empty());
  EXPECT_EQ(b->recorder.transfer_events<FileTransferFailed>().size(), 1u);
}

TEST_F(ManagerPair, AnsweredSessionWhoseChannelNeverOpensIsTornDownAfterTheDeadline) {
  make_devices(loopback_options(1500ms));
  // B's answer never reaches A, so the channel cannot open.
  relay->set_policy(
      [](const std::string&, const OutgoingSignalingMessage& m) -> std::optional<std::chrono::milliseconds> {
        if (m.type() == "answer") {
          return std::nullopt;
        }
        return 0ms;
      });
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(a->connect_to(device_b)));
  ASSERT_TRUE(eventually([&] { return run(b->has_session(device_a)); }, network_wait));
  EXPECT_TRUE(eventually([&] { return !run(b->has_session(device_a)); }, 30s));
  // B's deadline began after `before`, and its session was gone by now.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1500ms) << "torn down before the deadline";
  EXPECT_TRUE(b->recorder.peer_states(device_a).empty());

  // A's offer got no answer: its session ends at the same limit, so that A
  // can try again without a disconnect; B accepts the new offer.
  EXPECT_TRUE(eventually([&] { return !run(a->has_session(device_b)); }, 30s));
  auto gone = run(a->manager->disconnect(device_b));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No connection to device-b exists");
  relay->set_policy({});
  connect_a_to_b();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(run(a->has_session(device_b)));
  EXPECT_TRUE(run(b->has_session(device_a))) << "an open session must outlive the deadline";
}

}  // namespace
}  // namespace quillbay::testing
