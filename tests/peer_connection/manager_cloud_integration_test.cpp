// Two full devices through the local cloud: signed ICE-server requests,
// signaling sessions relaying offers, answers and candidates, and WebRTC on
// loopback, once directly and once relayed through coturn. Then a device
// under a flood of relayed offers and candidates.

#include <malloc.h>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "ice_servers/provider.hpp"
#include "peer_connection/manager_harness.hpp"
#include "runtime/runtime.hpp"
#include "signaling/service.hpp"
#include "support/fake_shell.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/peers.hpp"
#include "webrtc/support/turn_server.hpp"

namespace quillbay::testing {
namespace {

// Hands relayed messages to the manager and counts how they ended: "" for
// success, else the message.
class CountingRelay final : public RelayTarget {
 public:
  explicit CountingRelay(std::shared_ptr<PeerConnectionManager> manager) : manager_(std::move(manager)) {}

  boost::asio::awaitable<Result<std::string>> accept_offer(std::string device_id, std::string sdp,
                                                           CandidateSink sink) override {
    auto answer = co_await manager_->accept_offer(std::move(device_id), std::move(sdp), std::move(sink));
    record(offers_, answer ? std::string() : answer.error());
    co_return answer;
  }
  boost::asio::awaitable<VoidResult> accept_answer(std::string device_id, std::string sdp) override {
    co_return co_await manager_->accept_answer(std::move(device_id), std::move(sdp));
  }
  boost::asio::awaitable<VoidResult> add_remote_candidate(std::string device_id, CandidatePayload payload) override {
    auto added = co_await manager_->add_remote_candidate(std::move(device_id), std::move(payload));
    record(candidates_, added ? std::string() : added.error());
    co_return added;
  }

  using Outcomes = std::map<std::string, std::size_t>;
  Outcomes offers() const { return read(offers_); }
  Outcomes candidates() const { return read(candidates_); }
  static std::size_t count(const Outcomes& outcomes, const std::string& message) {
    auto it = outcomes.find(message);
    return it == outcomes.end() ? 0 : it->second;
  }
  static std::size_t total(const Outcomes& outcomes) {
    std::size_t n = 0;
    for (const auto& [message, count] : outcomes) {
      n += count;
    }
    return n;
  }

 private:
  void record(Outcomes& outcomes, const std::string& message) {
    std::lock_guard lock(mutex_);
    ++outcomes[message];
  }
  Outcomes read(const Outcomes& outcomes) const {
    std::lock_guard lock(mutex_);
    return outcomes;
  }

  std::shared_ptr<PeerConnectionManager> manager_;
  mutable std::mutex mutex_;
  Outcomes offers_;
  Outcomes candidates_;
};

struct CloudDevice {
  CloudDevice(const std::string& id, LocalCloud& cloud, boost::asio::any_io_executor executor, bool relay_only,
              PeerConnectionManagerOptions options = {})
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
    if (relay_only) {
      options.create_peer_connection = [](boost::asio::any_io_executor ex, const std::vector<IceServer>& servers) {
        return create_peer_connection(std::move(ex), servers, PeerConnectionTestSeams{.relay_only = true});
      };
    }
    manager = std::make_shared<PeerConnectionManager>(
        bus, std::make_shared<ReceiveDirectoryCell>(receive_folder()), credentials,
        create_ice_server_provider(*https, cloud.api_base_url()), std::move(options));
    relay = std::make_shared<CountingRelay>(manager);
    service = create_signaling_service(bus);
    SignalingServiceOptions signaling;
    signaling.endpoints = Endpoints{cloud.api_base_url(), cloud.signaling_url(), trust};
    if (auto started = start_signaling_service(service, executor, credentials, relay, shell, id, signaling); !started) {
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
  std::shared_ptr<CountingRelay> relay;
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

// ---- hostile peers

// While it lives, this process may open only `headroom` descriptors more
// than it has open now.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit limit{std::min<rlim_t>(open_descriptors() + headroom, saved_.rlim_cur), saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  static rlim_t open_descriptors() {
    rlim_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      ++n;
    }
    return n;
  }

 private:
  rlimit saved_{};
};

// An offer as a device makes it, without its candidates, so that nothing
// can answer its checks: the connections made for it wait until their
// deadline.
std::string offer_without_candidates(const boost::asio::any_io_executor& executor) {
  auto connection = create_peer_connection(executor, {});
  if (!connection) {
    throw std::runtime_error(connection.error());
  }
  auto offer = run_on(executor, [](std::shared_ptr<PeerConnection> pc) -> boost::asio::awaitable<Result<std::string>> {
    if (auto channel = co_await pc->create_data_channel(std::string(DATA_CHANNEL_LABEL)); !channel) {
      co_return failure(channel.error());
    }
    auto made = co_await pc->create_offer();
    (void)co_await pc->close();
    if (!made) {
      co_return failure(made.error());
    }
    co_return made->sdp;
  }(*connection));
  if (!offer) {
    throw std::runtime_error(offer.error());
  }
  std::string sdp;
  std::istringstream lines(*offer);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate") && !line.starts_with("a=end-of-candidates")) {
      sdp += line + "\n";
    }
  }
  return sdp;
}

class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    cloud = std::make_unique<LocalCloud>();
    ASSERT_TRUE(cloud->error().empty()) << cloud->error();
    runtime = std::make_unique<Runtime>(4);
    runtime->start();
  }

  void TearDown() override {
    victim.reset();
    other.reset();
    runtime.reset();
    cloud.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(runtime->executor(), std::move(task));
  }

  std::size_t ice_requests_of(const std::string& device_id) {
    std::size_t n = 0;
    const nlohmann::json requests = cloud->requests().value();
    for (const auto& entry : requests.at("requests")) {
      n += entry.at("path") == "/api/v1/ice-servers" && entry.at("deviceId") == device_id ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<LocalCloud> cloud;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<CloudDevice> victim;
  std::unique_ptr<CloudDevice> other;
};

TEST_F(HostilePeers, AFloodOfOffersFromMadeUpDevicesLeavesTheDeviceUpAndReachable) {
  constexpr int flood = 1000;
  constexpr auto deadline = 10s;
  // Signaling hands the victim the flood right after its registration.
  const std::string sdp = offer_without_candidates(runtime->executor());
  nlohmann::json script = nlohmann::json::array({{{"registered", true}}});
  for (int i = 0; i < flood; ++i) {
    script.push_back(
        {{"send",
          nlohmann::json{{"type", "offer"}, {"from", "made-up-" + std::to_string(i)}, {"payload", sdp}}.dump()}});
  }
  ASSERT_TRUE(cloud->set_switch({{"route", "signaling"}, {"deviceId", "victim"}, {"sessions", 1}, {"script", script}}));

  // Far too few descriptors for a connection per offer (about three each).
  DescriptorLimit limit(300);
  PeerConnectionManagerOptions options;
  options.channel_open_deadline = deadline;
  const auto started = std::chrono::steady_clock::now();
  victim = std::make_unique<CloudDevice>("victim", *cloud, runtime->executor(), false, options);
  ASSERT_TRUE(eventually([&] { return CountingRelay::total(victim->relay->offers()) == flood; }, 120s));
  const auto flood_time = std::chrono::steady_clock::now() - started;

  const auto offers = victim->relay->offers();
  const std::size_t answered = CountingRelay::count(offers, "");
  const std::size_t refused = CountingRelay::count(offers, "Too many connections are still opening");
  EXPECT_EQ(answered + refused, static_cast<std::size_t>(flood)) << "no other outcome";
  // A place comes back only once its session reaches its deadline.
  const std::size_t windows = 1 + static_cast<std::size_t>(flood_time / deadline);
  EXPECT_GE(answered, default_opening_limit);
  EXPECT_LE(answered, default_opening_limit * windows);
  EXPECT_LE(victim->manager->opening_places()->taken(), default_opening_limit);
  EXPECT_EQ(ice_requests_of("victim"), 1u) << "the first connections share one request, the rest use the cache";

  // Once the flood's sessions have reached their deadline, a device of the
  // account connects as usual.
  ASSERT_TRUE(eventually([&] { return victim->manager->opening_places()->taken() == 0; }, deadline + 60s));
  other = std::make_unique<CloudDevice>("device-b", *cloud, runtime->executor(), false);
  ASSERT_TRUE(cloud->wait_until_online("device-b"));
  ASSERT_TRUE(cloud->wait_until_online("victim"));
  auto sink = create_candidate_sink(other->service);
  ASSERT_TRUE(sink) << sink.error();
  auto offer = run(other->manager->connect("victim", std::move(*sink)));
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(queue_signaling_offer(other->service, "victim", *offer));
  ASSERT_TRUE(eventually(
      [&] {
        return other->recorder.saw_peer_state("victim", PeerConnectionState::connected) &&
               victim->recorder.saw_peer_state("device-b", PeerConnectionState::connected);
      },
      30s));
}

TEST_F(HostilePeers, AFloodOfCandidatesFromAnotherDeviceIsNotKept) {
  victim = std::make_unique<CloudDevice>("victim", *cloud, runtime->executor(), false);
  other = std::make_unique<CloudDevice>("device-b", *cloud, runtime->executor(), false);
  ASSERT_TRUE(cloud->wait_until_online("victim"));
  ASSERT_TRUE(cloud->wait_until_online("device-b"));
  auto sink = create_candidate_sink(other->service);
  ASSERT_TRUE(sink) << sink.error();
  auto handled = [&] { return CountingRelay::total(victim->relay->candidates()); };

  ::malloc_trim(0);
  const std::size_t rss_before = resident_bytes();
  // More candidates of the longest accepted length than one list keeps,
  // then 300 lines of 1 MB, sent a few at a time so that the sender's queue
  // stays small.
  constexpr std::size_t longest = 200;
  constexpr std::size_t huge = 300;
  for (std::size_t i = 0; i < longest; ++i) {
    (*sink)("victim", CandidatePayload{std::string(max_candidate_length, 'y'), "0", 0, std::nullopt});
  }
  for (std::size_t i = 0; i < huge; i += 10) {
    for (std::size_t j = 0; j < 10; ++j) {
      (*sink)("victim", CandidatePayload{std::string(1'000'000, 'x'), "0", 0, std::nullopt});
    }
    ASSERT_TRUE(eventually([&] { return handled() == longest + i + 10; }, 60s)) << handled();
  }
  ASSERT_TRUE(eventually([&] { return handled() == huge + longest; }, 60s)) << handled();
  ::malloc_trim(0);
  const std::size_t rss_after = resident_bytes();

  const auto outcomes = victim->relay->candidates();
  EXPECT_EQ(CountingRelay::count(outcomes,
                                 "Could not add ICE candidate from device-b: the candidate is longer than 2048 bytes"),
            huge);
  EXPECT_EQ(CountingRelay::count(outcomes, ""), longest);
  EXPECT_EQ(victim->manager->pending_candidates()->count("device-b"), PendingCandidateMap::Limits{}.per_peer);
  EXPECT_LT(rss_after, rss_before + (32u << 20));
  std::printf("RSS %.1f -> %.1f MiB\n", rss_before / 1048576.0, rss_after / 1048576.0);
}

}  // namespace
}  // namespace quillbay::testing
