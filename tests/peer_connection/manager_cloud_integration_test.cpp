// Two full devices through the local cloud: signed ICE-server requests,
// signaling sessions relaying offers, answers and candidates, and WebRTC on
// loopback, once directly and once relayed through coturn.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "ice_servers/provider.hpp"
#include "peer_connection/manager_harness.hpp"
#include "runtime/runtime.hpp"
#include "signaling/service.hpp"
#include "support/fake_shell.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/turn_server.hpp"

namespace quillbay::testing {
namespace {

struct CloudDevice {
  CloudDevice(const std::string& id, LocalCloud& cloud, boost::asio::any_io_executor executor, bool relay_only)
      : bus(create_event_bus()), recorder(bus) {
    std::filesystem::create_directories(receive_folder());
    auto key = Ed25519PrivateKey::generate();
    if (!key) {
      throw std::runtime_error(key.error());
    }
    credentials = std::make_shared<const DeviceCredentials>(
        DeviceCredentials{DeviceIdentity{id, id + "-key", "Device " + id, Platform::linux}, std::move(*key)});
    if (auto enrolled = cloud.enroll(*credentials); !enrolled) {
      throw std::runtime_error(enrolled.error());
    }
    const std::string trust = read_file(LocalCloud::dev_ca_file());
    auto https = create_https_client(trust);
    if (!https) {
      throw std::runtime_error(https.error());
    }
    PeerConnectionManagerOptions options;
    if (relay_only) {
      options.create_peer_connection = [](boost::asio::any_io_executor ex, const std::vector<IceServer>& servers) {
        return create_peer_connection(std::move(ex), servers, PeerConnectionTestSeams{.relay_only = true});
      };
    }
    manager = std::make_shared<PeerConnectionManager>(
        bus, std::make_shared<ReceiveDirectoryCell>(receive_folder()), credentials,
        create_ice_server_provider(*https, cloud.api_base_url()), std::move(options));
    service = create_signaling_service(bus);
    SignalingServiceOptions signaling;
    signaling.endpoints = Endpoints{cloud.api_base_url(), cloud.signaling_url(), trust};
    if (auto started = start_signaling_service(service, executor, credentials, manager, shell, id, signaling);
        !started) {
      throw std::runtime_error(started.error());
    }
  }

  std::filesystem::path receive_folder() const { return folder.path() / "received"; }

  TempDir folder;
  EventBus bus;
  EventRecorder recorder;
  std::shared_ptr<const DeviceCredentials> credentials;
  std::shared_ptr<FakeShellHandle> shell = std::make_shared<FakeShellHandle>();
  std::shared_ptr<PeerConnectionManager> manager;
  SignalingService service;
};

class CloudPair : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    LocalCloudOptions options;
    if (GetParam()) {
      turn = std::make_unique<testing::TurnServer>();
      options.turn_urls = {"turn:127.0.0.1:" + std::to_string(turn->port())};
      options.turn_secret = "quillbay-test-secret";
    }
    cloud = std::make_unique<LocalCloud>(options);
    ASSERT_TRUE(cloud->error().empty()) << cloud->error();
    runtime = std::make_unique<Runtime>(4);
    runtime->start();
    a = std::make_unique<CloudDevice>("device-a", *cloud, runtime->executor(), GetParam());
    b = std::make_unique<CloudDevice>("device-b", *cloud, runtime->executor(), GetParam());
    ASSERT_TRUE(cloud->wait_until_online("device-a"));
    ASSERT_TRUE(cloud->wait_until_online("device-b"));
  }

  void TearDown() override {
    a.reset();
    b.reset();
    runtime.reset();
    cloud.reset();
    turn.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(runtime->executor(), std::move(task));
  }

  std::unique_ptr<testing::TurnServer> turn;
  std::unique_ptr<LocalCloud> cloud;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<CloudDevice> a;
  std::unique_ptr<CloudDevice> b;
};

TEST_P(CloudPair, DevicesConnectThroughSignalingAndSendFilesBothWays) {
  // What the connect command does.
  auto sink = create_candidate_sink(a->service);
  ASSERT_TRUE(sink) << sink.error();
  auto offer = run(a->manager->connect("device-b", std::move(*sink)));
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(queue_signaling_offer(a->service, "device-b", *offer));
  ASSERT_TRUE(eventually(
      [&] {
        return a->recorder.saw_peer_state("device-b", PeerConnectionState::connected) &&
               b->recorder.saw_peer_state("device-a", PeerConnectionState::connected);
      },
      15s));

  const std::string to_b = pattern_bytes(1'000'000, 7);
  write_file(a->folder.path() / "out" / "photo.jpg", to_b);
  auto sent = run(a->manager->send_file("device-b", (a->folder.path() / "out" / "photo.jpg").string()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(read_file(b->receive_folder() / "photo.jpg"), to_b);

  const std::string to_a = pattern_bytes(70'000, 8);
  write_file(b->folder.path() / "out" / "notes.txt", to_a);
  auto back = run(b->manager->send_file("device-a", (b->folder.path() / "out" / "notes.txt").string()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(read_file(a->receive_folder() / "notes.txt"), to_a);

  ASSERT_TRUE(run(a->manager->disconnect("device-b")));
  EXPECT_TRUE(eventually([&] { return b->recorder.saw_peer_state("device-a", PeerConnectionState::disconnected); }));
}

INSTANTIATE_TEST_SUITE_P(Paths, CloudPair, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "RelayedThroughTurn" : "Direct"; });

}  // namespace
}  // namespace quillbay::testing
