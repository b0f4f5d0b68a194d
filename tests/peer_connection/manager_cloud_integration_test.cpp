// Two full devices through the local cloud: signed ICE-server requests,
// signaling sessions relaying offers, answers and candidates, and WebRTC on
// loopback, once directly and once relayed through coturn. Then a device
// under a flood of relayed offers and candidates.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_connection/support/cloud_devices.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/peers.hpp"
#include "webrtc/support/turn_server.hpp"

extern char** environ;

namespace quillbay::testing {
namespace {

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
  ASSERT_TRUE(connect_through_signaling(*runtime, *a, *b));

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

// While it lives, this process may have at most `open` descriptors open.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t open) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit limit{std::min<rlim_t>(open, saved_.rlim_cur), saved_.rlim_max};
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
  DescriptorLimit limit(DescriptorLimit::open_descriptors() + 300);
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
  EXPECT_EQ(ice_requests_of("victim"), 1u) << "the first connections share one request, the rest use the cache";

  // Once the flood's sessions have reached their deadline, a device of the
  // account connects as usual.
  ASSERT_TRUE(eventually([&] { return victim->manager->opening_places()->taken() == 0; }, deadline + 60s));
  other = std::make_unique<CloudDevice>("device-b", *cloud, runtime->executor(), false);
  ASSERT_TRUE(cloud->wait_until_online("device-b"));
  ASSERT_TRUE(cloud->wait_until_online("victim"));
  ASSERT_TRUE(connect_through_signaling(*runtime, *other, *victim));
}

// The helper that plays made-up devices (hostile_devices.cpp), as a process
// of its own with descriptors enough for all of them. Each connect_as opens
// a connection to the impersonated device as the named made-up device.
class HostileDevices {
 public:
  HostileDevices(const std::string& device_id, const Ed25519PrivateKey& key, LocalCloud& cloud) {
    std::signal(SIGPIPE, SIG_IGN);  // a helper that ended fails the writes instead
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {QUILLBAY_BINARY_DIR "/tests/peer_connection/hostile_devices", device_id,
                                     cloud.api_base_url(), cloud.signaling_url(), LocalCloud::dev_ca_file().string()};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    to_child_ = in[1];
    if (spawned != 0) {
      ::close(to_child_);
      throw std::runtime_error("could not start the hostile devices");
    }
    write(key.to_pkcs8_pem());
  }
  ~HostileDevices() {
    ::close(to_child_);  // it ends when its input does
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (::kill(pid_, SIGKILL) == 0) {
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HostileDevices(const HostileDevices&) = delete;
  HostileDevices& operator=(const HostileDevices&) = delete;

  void connect_as(const std::string& made_up) { write("connect " + made_up + "\n"); }
  // The offer a second after its candidates.
  void connect_late_as(const std::string& made_up) { write("connect-late " + made_up + "\n"); }

 private:
  void write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
      if (n <= 0) {
        throw std::runtime_error("the hostile devices are gone");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
};

// A hostile signaling server plays 600 made-up devices that each complete
// their channel to a device at a descriptor limit of 1024, a few offers at a
// time so that the opening limit does not turn them away first. The device
// refuses them once its sessions are bounded, far below the limit, stays
// up, and its own connect to a device of the account and a file to it still
// work beside them.
TEST_F(HostilePeers, ADeviceAtADescriptorLimitOutlivesMadeUpDevicesWhoseChannelsOpen) {
  constexpr int made_up = 600;
  constexpr std::size_t in_flight = 8;
  constexpr rlim_t descriptor_limit = 1024;
  ASSERT_TRUE(cloud->set_switch({{"route", "relay"}, {"impersonate", {{"by", "attacker"}, {"of", "victim"}}}}));
  auto attacker_key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(attacker_key);
  ASSERT_TRUE(cloud->enroll(DeviceIdentity{"attacker", "attacker-key", "Attacker", Platform::linux},
                            attacker_key->public_key()));

  DescriptorLimit limit(descriptor_limit);
  victim = std::make_unique<CloudDevice>("victim", *cloud, runtime->executor(), false);
  other = std::make_unique<CloudDevice>("device-b", *cloud, runtime->executor(), false);
  ASSERT_TRUE(cloud->wait_until_online("victim"));
  ASSERT_TRUE(cloud->wait_until_online("device-b"));
  const std::size_t session_limit = victim->manager->session_places()->limit();
  ASSERT_EQ(session_limit, session_limit_for(descriptor_limit));
  HostileDevices attacker("attacker", *attacker_key, *cloud);
  ASSERT_TRUE(cloud->wait_until_online("attacker"));

  // An offer is in flight until it is refused, or its channel has opened or
  // its session has gone.
  auto settled = [&](const std::string& id) {
    const auto outcome = victim->relay->offer_outcome(id);
    if (!outcome) {
      return false;
    }
    if (!outcome->empty()) {
      return true;
    }
    const auto session = victim->manager->sessions()->find(id);
    return !session || session->opening->opened();
  };
  std::deque<std::string> flying;
  rlim_t most_open = 0;
  for (int i = 0; i < made_up; ++i) {
    ASSERT_TRUE(eventually(
        [&] {
          std::erase_if(flying, settled);
          return flying.size() < in_flight;
        },
        network_wait))
        << "made-up offers stopped settling at " << i;
    most_open = std::max(most_open, DescriptorLimit::open_descriptors());
    flying.push_back("made-up-" + std::to_string(i));
    attacker.connect_as(flying.back());
  }
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(flying, settled); }, network_wait));
  most_open = std::max(most_open, DescriptorLimit::open_descriptors());

  const auto offers = victim->relay->offers();
  const std::size_t answered = CountingRelay::count(offers, "");
  const std::size_t bounded = CountingRelay::count(offers, "Too many connections are open");
  const std::size_t still_opening = CountingRelay::count(offers, "Too many connections are still opening");
  std::printf(
      "%zu answered, %zu refused at the bound of %zu sessions, %zu while opening; at most %zu of %zu "
      "descriptors open\n",
      answered, bounded, session_limit, still_opening, static_cast<std::size_t>(most_open),
      static_cast<std::size_t>(descriptor_limit));
  EXPECT_EQ(answered + bounded + still_opening, static_cast<std::size_t>(made_up)) << "no other outcome";
  EXPECT_GT(bounded, 0u) << "the bound was never reached";
  EXPECT_LE(victim->manager->session_places()->taken(), session_limit - own_connect_reserve);
  EXPECT_LT(most_open, descriptor_limit);

  // This device's own connect uses a place that offers could not take, and
  // a file goes through.
  ASSERT_TRUE(connect_through_signaling(*runtime, *victim, *other));
  const std::string contents = pattern_bytes(4'000'000, 9);
  write_file(victim->folder.path() / "out" / "beside.bin", contents);
  auto sent = run(victim->manager->send_file("device-b", (victim->folder.path() / "out" / "beside.bin").string()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(read_file(other->receive_folder() / "beside.bin"), contents);

  // Every connection closed before the process ends, whose network thread
  // would otherwise still serve them while it exits.
  for (int i = 0; i < made_up; ++i) {
    if (const std::string id = "made-up-" + std::to_string(i); victim->manager->sessions()->contains(id)) {
      EXPECT_TRUE(run(victim->manager->disconnect(id)));
    }
  }
  EXPECT_TRUE(run(victim->manager->disconnect("device-b")));
  EXPECT_TRUE(eventually([&] { return !other->manager->sessions()->contains("victim"); }, network_wait));
}

// A sending device whose process ends (its connections go with it, nothing
// is closed) and that starts again connects again: its candidates, sent
// ahead of its offer, reach the receiver while the old session is still
// stored there, and its offer is answered at the first attempt once that
// session is silent, within a few seconds.
class RestartedDevice : public HostilePeers {};

TEST_F(RestartedDevice, ConnectsAgainWhileItsOldSessionIsStillStored) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(cloud->enroll(DeviceIdentity{"sender", "sender-key", "Sender", Platform::linux}, key->public_key()));
  victim = std::make_unique<CloudDevice>("receiver", *cloud, runtime->executor(), false);
  ASSERT_TRUE(cloud->wait_until_online("receiver"));
  auto connected_count = [&] {
    return std::ranges::count(victim->recorder.peer_states("sender"), PeerConnectionState::connected);
  };
  {
    HostileDevices first("sender", *key, *cloud);
    ASSERT_TRUE(cloud->wait_until_online("sender"));
    first.connect_as("receiver");
    ASSERT_TRUE(eventually([&] { return connected_count() == 1; }, network_wait));
  }
  ASSERT_TRUE(cloud->wait_until_online("sender", false));
  const std::size_t before_restart = victim->relay->sequence("sender").size();

  HostileDevices again("sender", *key, *cloud);
  ASSERT_TRUE(cloud->wait_until_online("sender"));
  ASSERT_TRUE(victim->manager->sessions()->contains("sender")) << "the old session is no longer stored";
  const auto online = std::chrono::steady_clock::now();
  again.connect_late_as("receiver");
  ASSERT_TRUE(eventually([&] { return connected_count() == 2; }, network_wait))
      << "the restarted device's offer was not answered";
  const auto took = std::chrono::steady_clock::now() - online;
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";

  // One offer from the new process, answered at once; its candidates before it.
  const auto sequence = victim->relay->sequence("sender");
  const std::vector<std::string> restarted(sequence.begin() + static_cast<std::ptrdiff_t>(before_restart),
                                           sequence.end());
  ASSERT_FALSE(restarted.empty());
  EXPECT_EQ(restarted.front(), "candidate") << "the candidates were not sent ahead of the offer";
  EXPECT_EQ(std::ranges::count(restarted, "offer"), 1);
  EXPECT_EQ(std::ranges::count(restarted, "answered"), 1);
  EXPECT_EQ(std::ranges::count(restarted, "refused"), 0);
  EXPECT_EQ(CountingRelay::count(victim->relay->offers(), "A connection to sender already exists"), 0u);
  EXPECT_TRUE(run(victim->manager->disconnect("sender")));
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
