// The peer-connection manager against scripted connections: duplicate
// refusal, clean-up after failures, pending candidates, the close handler
// and the tear-down of sessions whose channel never opens.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "peer_connection/manager_harness.hpp"
#include "runtime/runtime.hpp"
#include "support/file_contents.hpp"
#include "support/memory_data_channel.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

constexpr auto peer_id = "peer-1";
const std::string offer_sdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";

// The offering side's channel when no peer ever answers: it never opens.
class UnopenedChannel final : public DataChannel {
 public:
  std::string label() const override { return std::string(DATA_CHANNEL_LABEL); }
  bool is_open() const override { return false; }
  bool peer_silent() const override { return false; }
  boost::asio::awaitable<VoidResult> send_text(std::string) override { co_return failure("not open"); }
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t>) override {
    co_return failure("not open");
  }
  boost::asio::awaitable<VoidResult> close() override { co_return VoidResult{}; }
  void on_open(OpenHandler) override {}
  void on_message(MessageHandler) override {}
  void on_close(CloseHandler) override {}
  void on_error(ErrorHandler) override {}
};

// A connection that does what it is told; it records what is asked of it.
class FakeConnection final : public PeerConnection {
 public:
  struct Script {
    std::optional<std::string> create_offer, create_answer, set_local, set_remote, create_channel, close;
    std::optional<std::string> reject_candidate;  // candidate line that add_ice_candidate refuses
    bool no_local_description = false;
    // set_remote_description marks the description set, then hands the
    // task to another thread before it completes.
    bool slow_remote = false;
    std::string failure_cause;
    // The offering side's channel stays unopened (by default it opens at once).
    bool channel_never_opens = false;
    // While it holds true, close() waits.
    std::shared_ptr<std::atomic<bool>> hold_close;
  };

  FakeConnection(boost::asio::any_io_executor executor, Script script)
      : executor_(std::move(executor)), script_(std::move(script)) {}

  boost::asio::awaitable<Result<SessionDescription>> create_offer() override {
    if (script_.create_offer) co_return failure(*script_.create_offer);
    co_return SessionDescription{SdpType::offer, offer_sdp};
  }
  boost::asio::awaitable<Result<SessionDescription>> create_answer() override {
    if (script_.create_answer) co_return failure(*script_.create_answer);
    co_return SessionDescription{SdpType::answer, offer_sdp};
  }
  boost::asio::awaitable<VoidResult> set_local_description(SessionDescription description) override {
    if (script_.set_local) co_return failure(*script_.set_local);
    std::lock_guard lock(mutex_);
    local_ = std::move(description);
    co_return VoidResult{};
  }
  boost::asio::awaitable<VoidResult> set_remote_description(SessionDescription description) override {
    if (script_.set_remote) co_return failure(*script_.set_remote);
    {
      std::lock_guard lock(mutex_);
      remote_ = std::move(description);
    }
    if (script_.slow_remote) {
      co_await sleep_for(std::chrono::microseconds(std::random_device{}() % 200));
    }
    co_return VoidResult{};
  }
  std::optional<SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    return script_.no_local_description ? std::nullopt : local_;
  }
  std::optional<SessionDescription> remote_description() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }
  bool has_remote_description() const override {
    const bool described = remote_description().has_value();
    if (script_.slow_remote) {
      // Widens the gap between reading the state and acting on it.
      std::this_thread::sleep_for(300us);
    }
    return described;
  }

  boost::asio::awaitable<VoidResult> add_ice_candidate(IceCandidate candidate) override {
    std::lock_guard lock(mutex_);
    if (!remote_) co_return failure("no remote description");
    if (script_.reject_candidate && candidate.candidate == *script_.reject_candidate) {
      co_return failure("unusable candidate");
    }
    added_.push_back(candidate.candidate);
    co_return VoidResult{};
  }

  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) override {
    if (script_.create_channel) co_return failure(*script_.create_channel);
    if (script_.channel_never_opens) co_return std::shared_ptr<DataChannel>(std::make_shared<UnopenedChannel>());
    auto pair = make_memory_channel_pair(executor_, 64, label);
    remote_end = pair.second;
    co_return std::shared_ptr<DataChannel>(pair.first);
  }

  std::string failure_cause() const override { return script_.failure_cause; }

  boost::asio::awaitable<VoidResult> close() override {
    ++closes;
    while (script_.hold_close && script_.hold_close->load()) {
      co_await sleep_for(1ms);
    }
    if (script_.close) co_return failure(*script_.close);
    co_return VoidResult{};
  }

  void on_connection_state_change(ConnectionStateHandler handler) override { state_handler = std::move(handler); }
  void on_ice_connection_state_change(IceConnectionStateHandler) override {}
  void on_ice_gathering_state_change(IceGatheringStateHandler) override {}
  void on_local_candidate(LocalCandidateHandler handler) override { candidate_handler = std::move(handler); }
  void on_data_channel(DataChannelHandler handler) override { channel_handler = std::move(handler); }

  std::vector<std::string> added() const {
    std::lock_guard lock(mutex_);
    return added_;
  }

  std::atomic<int> closes{0};
  ConnectionStateHandler state_handler;
  LocalCandidateHandler candidate_handler;
  DataChannelHandler channel_handler;
  std::shared_ptr<MemoryDataChannel> remote_end;

 private:
  boost::asio::any_io_executor executor_;
  Script script_;
  mutable std::mutex mutex_;
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  std::vector<std::string> added_;
};

class ManagerTest : public ::testing::Test {
 public:
  ManagerTest() : runtime(4) { runtime.start(); }

  void make_device(std::chrono::steady_clock::duration deadline = default_channel_open_deadline,
                   std::size_t opening_limit = default_opening_limit,
                   std::optional<std::size_t> session_limit = std::nullopt) {
    PeerConnectionManagerOptions options;
    options.ice_server_source = [this]() -> boost::asio::awaitable<Result<std::vector<IceServerEntry>>> {
      ++ice_requests;
      if (ice_gate) {
        co_await ice_gate->wait();
      }
      if (ice_failure) {
        co_return failure(*ice_failure);
      }
      co_return std::vector<IceServerEntry>{{{"stun:127.0.0.1:3478"}, "", ""}};
    };
    options.create_peer_connection = [this](boost::asio::any_io_executor executor,
                                            const std::vector<IceServer>&) -> Result<std::shared_ptr<PeerConnection>> {
      if (factory_failure) {
        return failure(*factory_failure);
      }
      auto connection = std::make_shared<FakeConnection>(executor, script);
      std::lock_guard lock(connections_mutex);
      connections.push_back(connection);
      return std::shared_ptr<PeerConnection>(connection);
    };
    options.channel_open_deadline = deadline;
    options.opening_limit = opening_limit;
    options.session_limit = session_limit;
    // Without simulated waits the clock goes on with real time, so that the
    // manager's own timers keep to it.
    options.clock = [this] {
      ++clock_reads;
      return (simulated_waits ? clock_start : std::chrono::steady_clock::now()) + clock_offset.load();
    };
    options.transfers = transfers;
    if (simulated_waits) {
      options.wait = [this](std::chrono::steady_clock::time_point until) { return wait_on_clock(until); };
    }
    device = std::make_unique<TestDevice>("this-device", std::move(options));
  }

  // A wait of the manager on the test's clock: it ends once the test has
  // moved the clock to `until`.
  boost::asio::awaitable<void> wait_on_clock(std::chrono::steady_clock::time_point until) {
    {
      std::lock_guard lock(waits_mutex);
      wait_untils.push_back(until - clock_start);
    }
    ++waits_begun;
    while (clock_start + clock_offset.load() < until) {
      co_await sleep_for(1ms);
    }
    ++waits_ended;
  }
  // Until when each wait on the clock waited, from the clock's start.
  std::vector<std::chrono::steady_clock::duration> waited_until() {
    std::lock_guard lock(waits_mutex);
    return wait_untils;
  }

  void SetUp() override { make_device(); }
  // The fake holds the far end of its channel pair, whose link holds the near
  // end's handlers, which hold the fake: let go of that cycle.
  void TearDown() override {
    if (simulated_waits) {
      // Waits on the test's clock never end by themselves.
      runtime.stop();
      runtime.join();
    }
    device.reset();
    far_ends.clear();
    std::lock_guard lock(connections_mutex);
    for (auto& c : connections) {
      c->remote_end.reset();
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(runtime.executor(), std::move(task));
  }

  std::shared_ptr<FakeConnection> connection(std::size_t i) {
    std::lock_guard lock(connections_mutex);
    return i < connections.size() ? connections[i] : nullptr;
  }
  std::size_t connection_count() {
    std::lock_guard lock(connections_mutex);
    return connections.size();
  }

  PeerConnectionManager& manager() { return *device->manager; }
  CandidateSink sink() { return make_candidate_sink(device->outbound); }
  Result<std::string> connect() { return run(manager().connect(peer_id, sink())); }
  Result<std::string> accept_offer() { return run(manager().accept_offer(peer_id, offer_sdp, sink())); }
  Result<std::string> accept_offer_from(const std::string& peer) {
    return run(manager().accept_offer(peer, offer_sdp, sink()));
  }
  std::size_t places_taken() { return manager().opening_places()->taken(); }
  std::size_t session_places_taken() { return manager().session_places()->taken(); }
  bool has_session() { return run(device->has_session(peer_id)); }
  std::size_t pending() { return run(device->pending_count(peer_id)); }
  void add_candidate(const std::string& line) {
    auto added = run(manager().add_remote_candidate(peer_id, CandidatePayload{line, "0", 0, std::nullopt}));
    ASSERT_TRUE(added) << added.error();
  }

  // Lets waiting ICE requests through, all at once.
  struct Gate {
    boost::asio::awaitable<void> wait() {
      while (!open.load()) {
        co_await sleep_for(1ms);
      }
    }
    std::atomic<bool> open{false};
  };

  Runtime runtime;
  FakeConnection::Script script;
  std::optional<std::string> ice_failure;
  std::optional<std::string> factory_failure;
  std::shared_ptr<Gate> ice_gate;
  std::atomic<int> ice_requests{0};
  // The manager's clock: the test moves it on.
  const std::chrono::steady_clock::time_point clock_start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> clock_offset{};
  // The connection's limits are waited on that clock (make_device reads it).
  bool simulated_waits = false;
  std::atomic<int> clock_reads{0};
  TransferTimings transfers;
  // How many waits on that clock have begun and ended, and until when.
  std::atomic<int> waits_begun{0};
  std::atomic<int> waits_ended{0};
  std::mutex waits_mutex;
  std::vector<std::chrono::steady_clock::duration> wait_untils;
  std::mutex connections_mutex;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  // Far ends of channels that a test keeps open.
  std::vector<std::shared_ptr<MemoryDataChannel>> far_ends;
  std::unique_ptr<TestDevice> device;
};

// ---- failures of connect and accept_offer, and what they leave behind

struct FailureCase {
  const char* name;
  bool offering;
  std::function<void(ManagerTest&)> arrange;
  std::string message;
  bool connection_made;
  bool pending_dropped;
};

class ManagerFailureTest : public ManagerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ManagerFailureTest, FailsWithItsMessageAndLeavesNoSession) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  run(manager().queue_pending_candidate(peer_id, CandidatePayload{"candidate:early", "0", 0, std::nullopt}));

  auto result = c.offering ? connect() : accept_offer();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.message);
  EXPECT_FALSE(has_session());
  EXPECT_EQ(pending(), c.pending_dropped ? 0u : 1u);
  ASSERT_EQ(connection_count(), c.connection_made ? 1u : 0u);
  if (c.connection_made) {
    EXPECT_EQ(connection(0)->closes.load(), 1) << "the new connection is closed";
  }
  EXPECT_EQ(places_taken(), 0u) << "a failed offer keeps no opening place";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerFailureTest,
    ::testing::Values(
        FailureCase{"IceServers", true,
                    [](ManagerTest& test) { test.ice_failure = "The server returned no ICE servers."; },
                    "The server returned no ICE servers.", false, false},
        FailureCase{"CreateConnection", false, [](ManagerTest& test) { test.factory_failure = "bad server URL"; },
                    "Could not create peer connection for peer-1: bad server URL", false, false},
        FailureCase{"CreateChannel", true, [](ManagerTest& test) { test.script.create_channel = "no SCTP"; },
                    "Could not create data channel for peer-1: no SCTP", true, false},
        FailureCase{"CreateChannelAndClose", true,
                    [](ManagerTest& test) {
                      test.script.create_channel = "no SCTP";
                      test.script.close = "stuck";
                    },
                    "Could not create data channel for peer-1: no SCTP", true, false},
        FailureCase{"CreateOffer", true, [](ManagerTest& test) { test.script.create_offer = "no offer"; },
                    "Could not create SDP offer for peer-1: no offer", true, true},
        FailureCase{"SetLocalOffer", true, [](ManagerTest& test) { test.script.set_local = "refused"; },
                    "Could not set local description for peer-1: refused", true, true},
        FailureCase{"NoLocalOffer", true, [](ManagerTest& test) { test.script.no_local_description = true; },
                    "Local description was unavailable for peer-1", true, true},
        FailureCase{"OfferCloseFails", true,
                    [](ManagerTest& test) {
                      test.script.create_offer = "no offer";
                      test.script.close = "stuck";
                    },
                    "Could not create SDP offer for peer-1: no offer", true, true},
        FailureCase{"SetRemoteOffer", false, [](ManagerTest& test) { test.script.set_remote = "wrong state"; },
                    "Could not set remote offer for peer-1: wrong state", true, true},
        FailureCase{"PendingCandidateRejected", false,
                    [](ManagerTest& test) { test.script.reject_candidate = "candidate:early"; },
                    "Could not add ICE candidate from peer-1: unusable candidate", true, true},
        FailureCase{"CreateAnswer", false, [](ManagerTest& test) { test.script.create_answer = "no answer"; },
                    "Could not create SDP answer for peer-1: no answer", true, true},
        FailureCase{"SetLocalAnswer", false, [](ManagerTest& test) { test.script.set_local = "refused"; },
                    "Could not set local answer for peer-1: refused", true, true},
        FailureCase{"NoLocalAnswer", false, [](ManagerTest& test) { test.script.no_local_description = true; },
                    "Local answer was unavailable for peer-1", true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ManagerTest, UnparsableOfferIsRefusedAndCleanedUp) {
  auto result = run(manager().accept_offer(peer_id, "not SDP at all", sink()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not create remote offer description for peer-1: ")) << result.error();
  EXPECT_FALSE(has_session());
  EXPECT_EQ(connection(0)->closes.load(), 1);
}

// ---- one session per peer

TEST_F(ManagerTest, ExistingSessionRefusesConnectAndOfferWithoutMakingAConnection) {
  ASSERT_TRUE(connect());
  const int requests = ice_requests.load();
  for (bool offering : {true, false}) {
    auto result = offering ? connect() : accept_offer();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "A connection to peer-1 already exists");
  }
  EXPECT_EQ(ice_requests.load(), requests);
  EXPECT_EQ(connection_count(), 1u);
  EXPECT_EQ(connection(0)->closes.load(), 0);
}

TEST_F(ManagerTest, ConcurrentOpeningsForOnePeerLeaveOneSession) {
  // All four get past the first look before any connection exists.
  ice_gate = std::make_shared<Gate>();
  std::vector<std::future<Result<std::string>>> results;
  for (int i = 0; i < 4; ++i) {
    auto task = i % 2 == 0 ? manager().connect(peer_id, sink()) : manager().accept_offer(peer_id, offer_sdp, sink());
    results.push_back(boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return ice_requests.load() == 4; }));
  ice_gate->open.store(true);
  int succeeded = 0;
  for (auto& r : results) {
    auto result = r.get();
    if (result) {
      ++succeeded;
    } else {
      EXPECT_EQ(result.error(), "A connection to peer-1 already exists");
    }
  }
  EXPECT_EQ(succeeded, 1);
  ASSERT_EQ(connection_count(), 4u);
  int open_connections = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    open_connections += connection(i)->closes.load() == 0 ? 1 : 0;
  }
  EXPECT_EQ(open_connections, 1) << "each loser closes the connection it made";
  ASSERT_TRUE(has_session());
  const bool answered = !manager().sessions()->find(peer_id)->data_channel->channel;
  EXPECT_EQ(places_taken(), answered ? 1u : 0u) << "the losers give their places back";
}

// ---- candidates

TEST_F(ManagerTest, CandidatesBeforeTheOfferAreAppliedInOrderOnceItIsSet) {
  for (const char* line : {"candidate:1", "candidate:2", "candidate:3"}) {
    add_candidate(line);
  }
  EXPECT_EQ(pending(), 3u);
  ASSERT_TRUE(accept_offer());
  EXPECT_EQ(connection(0)->added(), (std::vector<std::string>{"candidate:1", "candidate:2", "candidate:3"}));
  EXPECT_EQ(pending(), 0u);
  add_candidate("candidate:4");
  EXPECT_EQ(connection(0)->added().back(), "candidate:4");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(ManagerTest, CandidatesBeforeTheAnswerWaitForIt) {
  ASSERT_TRUE(connect());
  add_candidate("candidate:1");
  add_candidate("candidate:2");
  EXPECT_TRUE(connection(0)->added().empty());
  EXPECT_EQ(pending(), 2u);
  auto accepted = run(manager().accept_answer(peer_id, offer_sdp));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(connection(0)->added(), (std::vector<std::string>{"candidate:1", "candidate:2"}));
  add_candidate("candidate:3");
  EXPECT_EQ(connection(0)->added().size(), 3u);
}

TEST_F(ManagerTest, AnswerFailuresLeaveTheSessionInPlace) {
  auto none = run(manager().accept_answer(peer_id, offer_sdp));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No peer connection exists for peer-1");

  script.reject_candidate = "candidate:bad";
  make_device();
  ASSERT_TRUE(connect());
  for (const char* line : {"candidate:good", "candidate:bad", "candidate:after"}) {
    add_candidate(line);
  }
  auto flushed = run(manager().accept_answer(peer_id, offer_sdp));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), "Could not add ICE candidate from peer-1: unusable candidate");
  EXPECT_EQ(connection(0)->added(), std::vector<std::string>{"candidate:good"});
  EXPECT_EQ(pending(), 0u) << "the rest of the list is discarded";
  EXPECT_TRUE(has_session());
  EXPECT_EQ(connection(0)->closes.load(), 0);

  auto applied = run(manager().add_remote_candidate(peer_id, CandidatePayload{"candidate:bad", "0", 0, std::nullopt}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Could not add ICE candidate from peer-1: unusable candidate");
}

// Candidates that race with the setting of the remote description are each
// applied exactly once, and none stays behind in the pending list.
TEST_F(ManagerTest, CandidatesRacingTheRemoteDescriptionAreNeverLost) {
  script.slow_remote = true;
  for (int round = 0; round < 100; ++round) {
    make_device();
    std::vector<std::future<VoidResult>> adds;
    auto offer = boost::asio::co_spawn(runtime.executor(), manager().accept_offer(peer_id, offer_sdp, sink()),
                                       boost::asio::use_future);
    for (int i = 0; i < 30; ++i) {
      adds.push_back(
          boost::asio::co_spawn(runtime.executor(),
                                manager().add_remote_candidate(
                                    peer_id, CandidatePayload{"candidate:" + std::to_string(i), "0", 0, std::nullopt}),
                                boost::asio::use_future));
    }
    ASSERT_TRUE(offer.get());
    for (auto& a : adds) {
      ASSERT_TRUE(a.get());
    }
    auto added = connection(connection_count() - 1)->added();
    std::ranges::sort(added);
    EXPECT_EQ(added.size() + pending(), 30u) << "round " << round;
    EXPECT_EQ(std::ranges::adjacent_find(added), added.end()) << "a candidate was applied twice";
    ASSERT_EQ(pending(), 0u) << "round " << round << ": a candidate was left behind";
    {
      std::lock_guard lock(connections_mutex);
      connections.clear();
    }
  }
}

// A restarted peer sends its new offer's candidates while its old session,
// open here, is still stored: they reach the old connection and are kept
// for the session that replaces it, which takes them with the offer.
TEST_F(ManagerTest, CandidatesAroundAReplacingOfferReachTheNewSession) {
  ASSERT_TRUE(accept_offer());
  auto pair = make_memory_channel_pair(runtime.executor());
  far_ends.push_back(pair.first);
  run(connection(0)->channel_handler(pair.second));
  ASSERT_TRUE(eventually([&] { return device->recorder.saw_peer_state(peer_id, PeerConnectionState::connected); }));
  add_candidate("candidate:before-offer");
  EXPECT_EQ(connection(0)->added(), std::vector<std::string>{"candidate:before-offer"});
  EXPECT_EQ(pending(), 1u) << "kept for a session that may replace this one";

  far_ends.front()->stop();  // the restarted peer's old process is gone
  ASSERT_TRUE(accept_offer());
  ASSERT_EQ(connection_count(), 2u);
  EXPECT_EQ(connection(0)->closes.load(), 1);
  EXPECT_EQ(connection(1)->added(), std::vector<std::string>{"candidate:before-offer"});
  EXPECT_EQ(pending(), 0u);
  add_candidate("candidate:after-offer");
  EXPECT_EQ(connection(1)->added(), (std::vector<std::string>{"candidate:before-offer", "candidate:after-offer"}));
  EXPECT_EQ(pending(), 0u) << "the new session's channel has not opened";
}

// What is kept for a replacing session goes with its own session's
// disconnect, and is not taken by a later session once past its time.
TEST_F(ManagerTest, CandidatesKeptForAReplacingSessionGoWithItOrGoStale) {
  for (const bool disconnected : {true, false}) {
    SCOPED_TRACE(disconnected ? "disconnected" : "closed, then a later session");
    make_device();
    ASSERT_TRUE(accept_offer());
    auto pair = make_memory_channel_pair(runtime.executor());
    run(connection(connection_count() - 1)->channel_handler(pair.second));
    ASSERT_TRUE(eventually([&] { return device->recorder.saw_peer_state(peer_id, PeerConnectionState::connected); }));
    add_candidate("candidate:late");
    ASSERT_EQ(pending(), 1u);
    if (disconnected) {
      ASSERT_TRUE(run(manager().disconnect(peer_id)));
      EXPECT_EQ(pending(), 0u);
      continue;
    }
    ASSERT_TRUE(run<VoidResult>(pair.first->close()));
    ASSERT_TRUE(eventually([&] { return !has_session(); }));
    EXPECT_EQ(pending(), 1u) << "the channel's close leaves the pending candidates";
    clock_offset.store(clock_offset.load() + kept_candidate_lifetime);
    ASSERT_TRUE(accept_offer());
    EXPECT_TRUE(connection(connection_count() - 1)->added().empty());
    EXPECT_EQ(pending(), 0u);
  }
}

// Each candidate belongs to the session stored when it came, or to none;
// a session that is stored takes those of none, and an ending drops only
// its own.
TEST(PendingCandidateMapTest, AnEndingDropsOnlyItsOwnCandidates) {
  PendingCandidateMap map;
  const auto now = std::chrono::steady_clock::now();
  auto old_connection = std::shared_ptr<PeerConnection>(
      std::make_shared<FakeConnection>(boost::asio::any_io_executor{}, FakeConnection::Script{}));
  auto new_connection = std::shared_ptr<PeerConnection>(
      std::make_shared<FakeConnection>(boost::asio::any_io_executor{}, FakeConnection::Script{}));
  map.add(peer_id, CandidatePayload{"candidate:old", "0", 0, std::nullopt}, now, old_connection);
  map.add(peer_id, CandidatePayload{"candidate:between", "0", 0, std::nullopt}, now);
  map.add(peer_id, CandidatePayload{"candidate:new", "0", 0, std::nullopt}, now, new_connection);
  map.drop(peer_id, old_connection);
  EXPECT_EQ(map.count(peer_id), 2u);
  map.adopt(peer_id, new_connection);
  map.drop(peer_id, old_connection);
  EXPECT_EQ(map.count(peer_id), 2u) << "a late clean-up of the old session";
  map.drop(peer_id, new_connection);
  EXPECT_EQ(map.count(peer_id), 0u) << "what came between went with the session that took it";
}

// A disconnect drops the session's candidates right after it takes the
// session: a new session made while its closes run keeps its own.
TEST_F(ManagerTest, ADisconnectDropsOnlyItsSessionsCandidatesBeforeItsCloses) {
  auto hold = std::make_shared<std::atomic<bool>>(true);
  script.hold_close = hold;
  script.channel_never_opens = true;
  make_device();
  ASSERT_TRUE(connect());
  add_candidate("candidate:old");
  ASSERT_EQ(pending(), 1u);
  auto disconnecting =
      boost::asio::co_spawn(runtime.executor(), manager().disconnect(peer_id), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return connection(0)->closes.load() == 1; })) << "the close does not run";
  EXPECT_EQ(pending(), 0u) << "dropped before the closes";
  // While the old connection's close still runs.
  script.hold_close = nullptr;
  ASSERT_TRUE(connect());
  add_candidate("candidate:new");
  hold->store(false);
  ASSERT_EQ(disconnecting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(disconnecting.get());
  EXPECT_EQ(pending(), 1u) << "the new session's candidate is kept";
  ASSERT_TRUE(run(manager().accept_answer(peer_id, offer_sdp)));
  EXPECT_EQ(connection(1)->added(), std::vector<std::string>{"candidate:new"});
}

// ---- the close handler of a data channel

struct CloseCase {
  const char* name;
  const char* stored;  // "none", "closing" or "newer"
  bool transfer_abandoned;
  bool session_left;
};

class CloseHandlerTest : public ManagerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseHandlerTest, AbandonsTheTransferOnlyOfTheSessionThatClosed) {
  const CloseCase& c = GetParam();
  auto closing = std::make_shared<FakeConnection>(runtime.executor(), FakeConnection::Script{});
  auto newer = std::make_shared<FakeConnection>(runtime.executor(), FakeConnection::Script{});
  auto sessions = manager().sessions();
  if (std::string(c.stored) != "none") {
    std::shared_ptr<PeerConnection> held = std::string(c.stored) == "closing" ? closing : newer;
    sessions->insert(
        peer_id, PeerSession{held, std::make_shared<DataChannelSlot>(), std::make_shared<ChannelOpening>(), nullptr});
  }
  auto receiver = manager().receiver();
  run(receiver.start_transfer(peer_id, "transfer-1", "notes.txt", 1000));
  ASSERT_EQ(folder_entries(device->receive_folder()).size(), 1u) << "a temporary file while receiving";

  run(handle_data_channel_close(peer_id, closing, sessions, receiver, device->bus));

  EXPECT_EQ(folder_entries(device->receive_folder()).empty(), c.transfer_abandoned);
  EXPECT_EQ(closing->closes.load(), 1);
  EXPECT_EQ(newer->closes.load(), 0);
  EXPECT_EQ(has_session(), c.session_left);
  EXPECT_TRUE(eventually([&] { return device->recorder.saw_peer_state(peer_id, PeerConnectionState::disconnected); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseHandlerTest,
                         ::testing::Values(CloseCase{"NoSessionStored", "none", true, false},
                                           CloseCase{"SessionOfTheClosingConnection", "closing", true, false},
                                           CloseCase{"NewerSessionStored", "newer", false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- sessions whose channel never opens

TEST_F(ManagerTest, AnsweredSessionWithoutOpenChannelIsTornDownAtTheDeadline) {
  make_device(200ms);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(accept_offer());
  add_candidate("candidate:late");
  run(manager().queue_pending_candidate(peer_id, CandidatePayload{"candidate:queued", "0", 0, std::nullopt}));
  ASSERT_TRUE(eventually([&] { return !has_session(); }, 30s));
  // The deadline began after `before`, and the session was gone by now.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms) << "torn down before the deadline";
  EXPECT_EQ(connection(0)->closes.load(), 1);
  EXPECT_EQ(pending(), 0u);
  // The peer is no longer blocked.
  ASSERT_TRUE(accept_offer());
}

// On the test's clock: the deadline is taken when the wait is started, and
// once it has passed, the session whose channel opened is still there.
TEST_F(ManagerTest, SessionWhoseChannelOpenedOutlivesTheDeadline) {
  simulated_waits = true;
  make_device(30s);
  clock_offset.store(7s);
  ASSERT_TRUE(accept_offer());
  clock_offset.store(8s);  // before the wait may have begun: it counts from 7 s
  ASSERT_TRUE(eventually([&] { return waits_begun.load() == 1; }));
  EXPECT_EQ(waited_until(), std::vector<std::chrono::steady_clock::duration>{37s});
  auto pair = make_memory_channel_pair(runtime.executor());
  run(connection(0)->channel_handler(pair.second));
  ASSERT_TRUE(eventually([&] { return device->recorder.saw_peer_state(peer_id, PeerConnectionState::connected); }));

  ::testing::internal::CaptureStderr();
  clock_offset.store(37s);
  ASSERT_TRUE(eventually([&] { return waits_ended.load() == 1; }));
  // Whatever the deadline's end does, it has done once the runtime is idle.
  runtime.stop();
  runtime.join();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("did not open in time"), std::string::npos) << errors;
  EXPECT_TRUE(manager().sessions()->contains(peer_id));
  EXPECT_EQ(connection(0)->closes.load(), 0);
}

TEST_F(ManagerTest, ConnectionFailingBeforeItsChannelOpenedIsTornDown) {
  for (bool opened : {false, true}) {
    make_device();
    ASSERT_TRUE(accept_offer());
    auto pair = make_memory_channel_pair(runtime.executor());
    if (opened) {
      run(connection(connection_count() - 1)->channel_handler(pair.second));
      ASSERT_TRUE(eventually([&] { return device->recorder.saw_peer_state(peer_id, PeerConnectionState::connected); }));
    }
    auto failed = connection(connection_count() - 1);
    run(failed->state_handler(RtcPeerConnectionState::failed));
    EXPECT_EQ(has_session(), opened) << (opened ? "after" : "before") << " the channel opened";
    EXPECT_EQ(failed->closes.load(), opened ? 0 : 1);
  }
}

// ---- an offer that gets no answer

// The peer refuses an offer during a flood and sends nothing back: the
// offering session ends as a failed connection at the connection's limit,
// and a connect after that is answered.
TEST_F(ManagerTest, AnOfferRefusedDuringAFloodEndsAtTheLimitAndTheNextConnectIsAnswered) {
  simulated_waits = true;
  script.channel_never_opens = true;
  make_device();
  PeerConnectionManagerOptions flooded;
  flooded.opening_limit = 1;
  flooded.ice_server_source = []() -> boost::asio::awaitable<Result<std::vector<IceServerEntry>>> {
    co_return std::vector<IceServerEntry>{{{"stun:127.0.0.1:3478"}, "", ""}};
  };
  flooded.create_peer_connection = [](boost::asio::any_io_executor executor,
                                      const std::vector<IceServer>&) -> Result<std::shared_ptr<PeerConnection>> {
    return std::shared_ptr<PeerConnection>(std::make_shared<FakeConnection>(executor, FakeConnection::Script{}));
  };
  TestDevice other(peer_id, std::move(flooded));
  FakeRelay relay(runtime.executor(), *device, other);
  // A made-up device holds the other side's only opening place.
  ASSERT_TRUE(run(other.manager->accept_offer("made-up", offer_sdp, make_candidate_sink(other.outbound))));

  ASSERT_TRUE(run(device->connect_to(peer_id)));
  ASSERT_TRUE(eventually([&] { return relay.count(device->id, "offer") == 1; }));
  EXPECT_EQ(run(device->connect_to(peer_id)).error(), "A connection to peer-1 already exists");
  ASSERT_TRUE(run(other.manager->disconnect("made-up")));
  EXPECT_FALSE(run(other.has_session(device->id))) << "the offer was refused";
  EXPECT_EQ(relay.count(peer_id, "answer"), 0u) << "a refusal sends nothing back";
  EXPECT_EQ(run(device->connect_to(peer_id)).error(), "A connection to peer-1 already exists")
      << "the flood is over, but the unanswered session is still there";

  ::testing::internal::CaptureStderr();
  clock_offset.store(clock_offset.load() + 31s);
  const bool ended = eventually([&] { return !has_session(); });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the unanswered session outlived the connection's limit";
  EXPECT_NE(errors.find("[peer-connection] connection to peer-1 failed before its data channel opened: "
                        "no answer came in time"),
            std::string::npos)
      << errors;
  EXPECT_EQ(connection(0)->closes.load(), 1);

  auto again = run(device->connect_to(peer_id));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(eventually([&] { return relay.count(peer_id, "answer") == 1; }));
  ASSERT_TRUE(eventually([&] { return connection(1)->has_remote_description(); })) << "the answer was taken";
  EXPECT_TRUE(run(other.has_session(device->id)));
}

// An answer within the limit: from then on the channel has the whole limit
// to open, counted from the answer.
TEST_F(ManagerTest, AnAnsweredOfferWaitsForItsChannelFromTheAnswerOn) {
  simulated_waits = true;
  script.channel_never_opens = true;
  make_device();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connect());
  clock_offset.store(20s);
  ASSERT_TRUE(run(manager().accept_answer(peer_id, offer_sdp)));
  clock_offset.store(21s);  // before the answer's wait may have begun
  ASSERT_TRUE(eventually([&] { return waits_begun.load() == 2; }));
  EXPECT_EQ(waited_until(), (std::vector<std::chrono::steady_clock::duration>{30s, 50s}))
      << "the offer's limit from the offer, the channel's from the answer";
  clock_offset.store(35s);
  ASSERT_TRUE(eventually([&] { return waits_ended.load() == 1; }));
  EXPECT_TRUE(has_session()) << "35 s after the offer, 15 s after the answer";
  clock_offset.store(50s);
  EXPECT_TRUE(eventually([&] { return !has_session(); }));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(connection(0)->closes.load(), 1);
  // Ended once, by the channel's limit: the offer's, when it passed, ended nothing.
  EXPECT_EQ(errors.find("no answer came in time"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[peer-connection] data channel for peer-1 did not open in time"), std::string::npos) << errors;
}

// ---- a peer that offers again while its session here is stored

struct RestartCase {
  const char* name;
  // Brings the stored session of peer_id into the case's state.
  std::function<void(ManagerTest&)> arrange;
  bool taken;
  // While the offer waits for the open session to turn silent: nothing
  // happens (it is refused at the end of the grace), or the far end stops.
  enum class Waits { no, live, turns_silent } waits = Waits::no;
};

class RestartedPeerTest : public ManagerTest, public ::testing::WithParamInterface<RestartCase> {};

void open_answered_channel(ManagerTest& test) {
  ASSERT_TRUE(test.accept_offer());
  auto pair = make_memory_channel_pair(test.runtime.executor());
  test.far_ends.push_back(pair.first);
  test.run(test.connection(0)->channel_handler(pair.second));
  ASSERT_TRUE(
      eventually([&] { return test.device->recorder.saw_peer_state(peer_id, PeerConnectionState::connected); }));
}

// An answered session that has not connected, stored `age` ago.
std::function<void(ManagerTest&)> answered_unconnected(std::chrono::steady_clock::duration age) {
  return [age](ManagerTest& test) {
    ASSERT_TRUE(test.accept_offer());
    test.run(test.connection(0)->state_handler(RtcPeerConnectionState::connecting));
    test.clock_offset.store(test.clock_offset.load() + age);
  };
}

// A silent session ends at once as a vanished peer's (its connection closed,
// its incoming transfer abandoned) and the new offer is answered; a live one
// keeps refusing, and keeps its transfer. An open session that looks live
// holds one offer until it turns silent or the grace ends; a second offer
// meanwhile is refused at once. All on the test's clock.
TEST_P(RestartedPeerTest, TheNewOfferReplacesOnlyASilentSession) {
  const RestartCase& c = GetParam();
  simulated_waits = true;
  make_device();
  c.arrange(*this);
  auto receiver = manager().receiver();
  run(receiver.start_transfer(peer_id, "transfer-1", "notes.txt", 1000));
  ASSERT_EQ(folder_entries(device->receive_folder()).size(), 1u);

  // The stored session's own deadline is a wait on the clock too.
  ASSERT_TRUE(eventually([&] { return waits_begun.load() == 1; }));
  auto offer = boost::asio::co_spawn(runtime.executor(), manager().accept_offer(peer_id, offer_sdp, sink()),
                                     boost::asio::use_future);
  if (c.waits != RestartCase::Waits::no) {
    // Each look of the waiting offer begins a wait on the clock: the clock
    // is moved on only once it has looked at the time before.
    const auto step = [&] {
      const int begun = waits_begun.load();
      clock_offset.store(clock_offset.load() + silence_poll);
      ASSERT_TRUE(eventually([&] { return waits_begun.load() > begun; })) << "the offer stopped looking";
    };
    ASSERT_TRUE(eventually([&] { return waits_begun.load() > 1; })) << "the offer does not wait";
    const int steps = static_cast<int>(default_restart_grace / silence_poll) - 1;
    for (int i = 0; i < steps; ++i) {
      step();
    }
    ASSERT_EQ(offer.wait_for(0s), std::future_status::timeout) << "the offer ended within the grace";
    EXPECT_EQ(accept_offer().error(), "A connection to peer-1 already exists") << "a second offer does not wait";
    if (c.waits == RestartCase::Waits::turns_silent) {
      far_ends.front()->stop();
    }
    clock_offset.store(clock_offset.load() + silence_poll);
  }
  ASSERT_EQ(offer.wait_for(10s), std::future_status::ready);
  auto result = offer.get();
  ASSERT_EQ(result.has_value(), c.taken) << (result ? "answered" : result.error());
  if (c.taken) {
    ASSERT_EQ(connection_count(), 2u);
    EXPECT_EQ(connection(0)->closes.load(), 1) << "the old connection is closed";
    EXPECT_TRUE(manager().sessions()->holds(peer_id, connection(1)));
    EXPECT_TRUE(folder_entries(device->receive_folder()).empty()) << "the old transfer is abandoned";
  } else {
    EXPECT_EQ(result.error(), "A connection to peer-1 already exists");
    EXPECT_EQ(connection_count(), 1u);
    EXPECT_EQ(connection(0)->closes.load(), 0);
    EXPECT_TRUE(manager().sessions()->holds(peer_id, connection(0)));
    EXPECT_EQ(folder_entries(device->receive_folder()).size(), 1u);
  }
  // Not left to the channels' close at tear-down, whose removal of the file
  // would outlive the runtime.
  run(receiver.abort_peer_transfer(peer_id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartedPeerTest,
    ::testing::Values(RestartCase{"OpenAndSilent",
                                  [](ManagerTest& test) {
                                    open_answered_channel(test);
                                    test.far_ends.front()->stop();
                                  },
                                  true},
                      RestartCase{"OpenAndTurningSilentWhileTheOfferWaits", open_answered_channel, true,
                                  RestartCase::Waits::turns_silent},
                      RestartCase{"OpenAndLive", open_answered_channel, false, RestartCase::Waits::live},
                      // A duplicate offer for a session being set up leaves it.
                      RestartCase{"AnsweredAndBeingSetUp",
                                  answered_unconnected(webrtc_detail::liveness::silent_after - 1ms), false},
                      RestartCase{"AnsweredAndQuietAsLongAsASilentPeer",
                                  answered_unconnected(webrtc_detail::liveness::silent_after), true},
                      RestartCase{"AnsweredAndConnected",
                                  [](ManagerTest& test) {
                                    ASSERT_TRUE(test.accept_offer());
                                    test.run(test.connection(0)->state_handler(RtcPeerConnectionState::connected));
                                    test.clock_offset.store(test.clock_offset.load() + 10s);
                                  },
                                  false},
                      // Two devices that connect to each other at once still
                      // refuse each other's offer, however long ago it went.
                      RestartCase{"OwnOfferUnanswered",
                                  [](ManagerTest& test) {
                                    test.script.channel_never_opens = true;
                                    ASSERT_TRUE(test.connect());
                                    test.clock_offset.store(test.clock_offset.load() + 10s);
                                  },
                                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- why a connection failed, in its lines and events

TEST_F(ManagerTest, AFailedConnectionsLineSaysWhy) {
  script.failure_cause = "the peer's certificate does not match its fingerprint";
  make_device();
  ASSERT_TRUE(accept_offer());
  ::testing::internal::CaptureStderr();
  run(connection(0)->state_handler(RtcPeerConnectionState::failed));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(has_session());
  EXPECT_NE(errors.find("[peer-connection] connection to peer-1 failed before its data channel opened: "
                        "the peer's certificate does not match its fingerprint"),
            std::string::npos)
      << errors;
}

TEST_F(ManagerTest, AnAbandonedTransferSaysWhyTheConnectionFailed) {
  for (const std::string cause : {"", "the peer sent an alert"}) {
    SCOPED_TRACE(cause);
    script.failure_cause = cause;
    make_device();
    ASSERT_TRUE(accept_offer());
    auto pair = make_memory_channel_pair(runtime.executor());
    run(connection(connection_count() - 1)->channel_handler(pair.second));
    auto receiver = manager().receiver();
    run(receiver.start_transfer(peer_id, "transfer-1", "notes.txt", 1000));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run(pair.first->close()));
    ASSERT_TRUE(eventually([&] { return !device->recorder.transfer_events<FileTransferFailed>().empty(); }));
    ASSERT_TRUE(eventually([&] { return !has_session(); }));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const auto failed = device->recorder.transfer_events<FileTransferFailed>();
    EXPECT_EQ(failed.front().message, cause.empty()
                                          ? std::string(transfer_abandoned_message)
                                          : "The connection closed before the file was complete: " + cause + ".");
    EXPECT_EQ(errors.find("[peer-connection] connection to peer-1 failed: " + cause) != std::string::npos,
              !cause.empty())
        << errors;
  }
}

// ---- sending and disconnecting

TEST_F(ManagerTest, SendAndDisconnectNeedASessionAndAChannel) {
  run(manager().queue_pending_candidate(peer_id, CandidatePayload{"candidate:kept", "0", 0, std::nullopt}));
  EXPECT_EQ(run(manager().send_file(peer_id, "/nonexistent")).error(), "No peer connection exists for peer-1");
  EXPECT_EQ(run(manager().disconnect(peer_id)).error(), "No connection to peer-1 exists");
  EXPECT_EQ(pending(), 1u) << "a refused disconnect changes nothing";

  ASSERT_TRUE(accept_offer());
  EXPECT_EQ(run(manager().send_file(peer_id, "/nonexistent")).error(),
            "The data channel for peer-1 is not available yet");
  add_candidate("candidate:queued-after-flush");
  ASSERT_TRUE(run(manager().disconnect(peer_id)));
  EXPECT_FALSE(has_session());
  EXPECT_EQ(connection(0)->closes.load(), 1);
}

// A peer that stays heard but takes nothing: its channel fills, the send
// stands still, and after the progress limit (on the test's clock) the send
// fails and the session ends, which frees the channel.
TEST_F(ManagerTest, ATransferThatStandsStillEndsTheSession) {
  simulated_waits = true;
  transfers.look_interval = 1ms;
  make_device();
  ASSERT_TRUE(connect());
  std::atomic<bool> release{false};
  std::atomic<int> taken{0};
  connection(0)->remote_end->on_message([&](DataChannelMessage) -> boost::asio::awaitable<void> {
    ++taken;
    while (!release) {
      co_await sleep_for(1ms);
    }
  });
  const auto source = device->outgoing_folder() / "big.bin";
  std::filesystem::create_directories(source.parent_path());
  write_text_file(source, pattern_bytes(200 * TRANSFER_CHUNK_SIZE));
  ::testing::internal::CaptureStderr();
  auto sending =
      boost::asio::co_spawn(runtime.executor(), manager().send_file(peer_id, source.string()), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return taken.load() == 1; }));
  // Everything until the channel is full happens at 0 s on the clock.
  auto near = std::dynamic_pointer_cast<MemoryDataChannel>(manager().sessions()->find(peer_id)->data_channel->channel);
  ASSERT_TRUE(near);
  // The far end holds "start" in its handler; its 64 places take 64 chunks.
  ASSERT_TRUE(eventually([&] { return near->sent_counts().second == 64; }));
  const int full_at = clock_reads.load();
  ASSERT_TRUE(eventually([&] { return clock_reads.load() >= full_at + 2; }));
  const auto ended = [&] { return sending.wait_for(0s) == std::future_status::ready; };
  int seconds = 0;
  while (!ended() && seconds < 100) {
    ++seconds;
    const int looked = clock_reads.load();
    clock_offset.store(clock_offset.load() + 1s);
    ASSERT_TRUE(eventually([&] { return clock_reads.load() >= looked + 2 || ended(); }));
  }
  ASSERT_TRUE(ended());
  const auto result = sending.get();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  release = true;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().ends_with(" stopped: peer-1 took no data for 30 seconds")) << result.error();
  // (The memory channel may finish the last send that went through a look
  // or two after it counted it; the exact count is the sender's own test's.)
  EXPECT_GE(seconds, 30);
  EXPECT_LE(seconds, 32);
  EXPECT_NE(errors.find("[peer-connection] a transfer to peer-1 stood still: ending the session"), std::string::npos)
      << errors;
  EXPECT_FALSE(has_session());
  EXPECT_GE(connection(0)->closes.load(), 1);
  EXPECT_FALSE(near->is_open());
}

TEST_F(ManagerTest, DisconnectReportsAFailedCloseAfterForgettingTheSession) {
  script.close = "stuck";
  ASSERT_TRUE(connect());
  run(manager().queue_pending_candidate(peer_id, CandidatePayload{"candidate:1", "0", 0, std::nullopt}));
  auto result = run(manager().disconnect(peer_id));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not close peer connection for peer-1: stuck");
  EXPECT_FALSE(has_session());
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(connection(0)->remote_end->is_open()) << "the channel was closed first";
}

TEST_F(ManagerTest, LocalCandidatesGoToTheSinkAndTheEndOfGatheringDoesNot) {
  ASSERT_TRUE(connect());
  auto handler = connection(0)->candidate_handler;
  run(handler(IceCandidate{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "data", 3, "ufrag"}));
  run(handler(std::nullopt));
  device->outbound.send(OutgoingSignalingMessage::offer("marker", ""));
  std::vector<OutgoingSignalingMessage> queued;
  run([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      queued.push_back(*co_await device->inbound->receive());
    }
  }());
  // The stack's media id and user fragment do not go out.
  EXPECT_EQ(queued[0],
            OutgoingSignalingMessage::candidate(
                peer_id, CandidatePayload{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "", 0, std::nullopt}));
  EXPECT_EQ(serialize_outgoing_signaling_message(queued[0]),
            R"({"type":"candidate","to":"peer-1","payload":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host",)"
            R"("sdpMid":"","sdpMlineIndex":0,"usernameFragment":null}})");
  EXPECT_EQ(queued[1].to(), "marker") << "nothing is queued for the end of gathering";
}

// ---- the bound on answered connections that wait for their channel

TEST_F(ManagerTest, AFloodOfOffersOpensNoMoreConnectionsThanTheLimit) {
  make_device(default_channel_open_deadline, 4);
  ice_gate = std::make_shared<Gate>();
  std::vector<std::future<Result<std::string>>> offers;
  for (int i = 0; i < 20; ++i) {
    offers.push_back(boost::asio::co_spawn(runtime.executor(),
                                           manager().accept_offer("made-up-" + std::to_string(i), offer_sdp, sink()),
                                           boost::asio::use_future));
  }
  // Four wait for the ICE servers; the others are refused without asking.
  ASSERT_TRUE(eventually([&] { return ice_requests.load() == 4; }));
  int refused = 0;
  for (auto& offer : offers) {
    if (offer.wait_for(0s) == std::future_status::ready) {
      auto result = offer.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Too many connections are still opening");
      ++refused;
    }
  }
  ice_gate->open.store(true);
  int answered = 0;
  for (auto& offer : offers) {
    if (offer.valid()) {
      auto result = offer.get();
      if (result) {
        ++answered;
      } else {
        EXPECT_EQ(result.error(), "Too many connections are still opening");
        ++refused;
      }
    }
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(refused, 16);
  EXPECT_EQ(ice_requests.load(), 4);
  EXPECT_EQ(connection_count(), 4u);
  EXPECT_EQ(places_taken(), 4u);

  // The offering side is the user's own and is not bounded.
  auto offered = run(manager().connect("online-device", sink()));
  EXPECT_TRUE(offered) << offered.error();
}

struct PlaceCase {
  const char* name;
  std::chrono::steady_clock::duration deadline;
  // Ends, or opens, the session of peer_id.
  std::function<void(ManagerTest&)> act;
};

class OpeningPlaceTest : public ManagerTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(OpeningPlaceTest, TheAnsweredSessionGivesItsPlaceBack) {
  const PlaceCase& c = GetParam();
  make_device(c.deadline, 1);
  ASSERT_TRUE(accept_offer());
  auto refused = accept_offer_from("peer-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many connections are still opening");
  EXPECT_EQ(connection_count(), 1u);

  c.act(*this);
  ASSERT_TRUE(eventually([&] { return places_taken() == 0; }, 10s));
  auto next = accept_offer_from("peer-2");
  EXPECT_TRUE(next) << next.error();
  EXPECT_EQ(places_taken(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningPlaceTest,
    ::testing::Values(PlaceCase{"ChannelOpened", default_channel_open_deadline,
                                [](ManagerTest& test) {
                                  auto pair = make_memory_channel_pair(test.runtime.executor());
                                  test.run(test.connection(0)->channel_handler(pair.second));
                                }},
                      PlaceCase{"Disconnected", default_channel_open_deadline,
                                [](ManagerTest& test) { ASSERT_TRUE(test.run(test.manager().disconnect(peer_id))); }},
                      PlaceCase{"ConnectionFailed", default_channel_open_deadline,
                                [](ManagerTest& test) {
                                  test.run(test.connection(0)->state_handler(RtcPeerConnectionState::failed));
                                }},
                      PlaceCase{"DeadlinePassed", 200ms, [](ManagerTest&) {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the bound on all sessions

constexpr auto too_many_open = "Too many connections are open";

// Offers from others may take every place but the reserve, this device's
// own connects every place; beyond that both are refused before anything
// is made, and a place that comes back is usable again.
TEST_F(ManagerTest, SessionsOfBothRolesAreBoundedWithPlacesKeptForOwnConnects) {
  make_device(default_channel_open_deadline, default_opening_limit, own_connect_reserve + 2);
  EXPECT_TRUE(accept_offer_from("peer-1"));
  EXPECT_TRUE(accept_offer_from("peer-2"));
  auto refused = accept_offer_from("peer-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_many_open);
  for (std::size_t i = 0; i < own_connect_reserve; ++i) {
    auto own = run(manager().connect("own-" + std::to_string(i), sink()));
    EXPECT_TRUE(own) << own.error();
  }
  auto beyond = run(manager().connect("own-extra", sink()));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), too_many_open);
  EXPECT_EQ(connection_count(), own_connect_reserve + 2);
  EXPECT_EQ(session_places_taken(), own_connect_reserve + 2);
  EXPECT_EQ(places_taken(), 2u) << "the refusals took no opening place";

  ASSERT_TRUE(run(manager().disconnect("own-0")));
  EXPECT_EQ(run(manager().accept_offer("peer-3", offer_sdp, sink())).error(), too_many_open)
      << "the free place is one of the reserve";
  EXPECT_TRUE(run(manager().connect("own-extra", sink())));
}

struct SessionPlaceCase {
  const char* name;
  std::chrono::steady_clock::duration deadline;
  // Ends, or opens, the session of peer_id.
  std::function<void(ManagerTest&)> act;
  bool keeps_place;
};

void open_channel(ManagerTest& test, std::shared_ptr<MemoryDataChannel>& far_end) {
  auto pair = make_memory_channel_pair(test.runtime.executor());
  far_end = pair.first;
  test.run(test.connection(0)->channel_handler(pair.second));
}

class SessionPlaceTest : public ManagerTest, public ::testing::WithParamInterface<SessionPlaceCase> {};

// One place for answered offers: an open session keeps it, however long;
// whichever way the session ends, it comes back.
TEST_P(SessionPlaceTest, TheSessionHoldsItsPlaceUntilItEnds) {
  const SessionPlaceCase& c = GetParam();
  make_device(c.deadline, default_opening_limit, own_connect_reserve + 1);
  ASSERT_TRUE(accept_offer());
  c.act(*this);
  if (c.keeps_place) {
    ASSERT_TRUE(eventually([&] { return places_taken() == 0; }, 10s)) << "the opening place stays taken";
    EXPECT_EQ(session_places_taken(), 1u);
    auto next = accept_offer_from("peer-2");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), too_many_open);
  } else {
    ASSERT_TRUE(eventually([&] { return session_places_taken() == 0; }, 10s));
    auto next = accept_offer_from("peer-2");
    EXPECT_TRUE(next) << next.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionPlaceTest,
    ::testing::Values(SessionPlaceCase{"ChannelOpened", default_channel_open_deadline,
                                       [](ManagerTest& test) {
                                         std::shared_ptr<MemoryDataChannel> far_end;
                                         open_channel(test, far_end);
                                         test.far_ends.push_back(far_end);
                                       },
                                       true},
                      SessionPlaceCase{"ChannelOpenedThenClosed", default_channel_open_deadline,
                                       [](ManagerTest& test) {
                                         std::shared_ptr<MemoryDataChannel> far_end;
                                         open_channel(test, far_end);
                                         ASSERT_TRUE(test.run(far_end->close()));
                                       },
                                       false},
                      SessionPlaceCase{
                          "Disconnected", default_channel_open_deadline,
                          [](ManagerTest& test) { ASSERT_TRUE(test.run(test.manager().disconnect(peer_id))); }, false},
                      SessionPlaceCase{"ConnectionFailed", default_channel_open_deadline,
                                       [](ManagerTest& test) {
                                         test.run(test.connection(0)->state_handler(RtcPeerConnectionState::failed));
                                       },
                                       false},
                      SessionPlaceCase{"DeadlinePassed", 200ms, [](ManagerTest&) {}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- bounds on remote candidates

CandidatePayload candidate(const std::string& line) { return CandidatePayload{line, "0", 0, std::nullopt}; }

TEST(PendingCandidateMapTest, APeerListKeepsItsNewestCandidates) {
  PendingCandidateMap map(PendingCandidateMap::Limits{.per_peer = 4});
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 7; ++i) {
    map.add(peer_id, candidate("candidate:" + std::to_string(i)), now);
  }
  EXPECT_EQ(map.count(peer_id), 4u);
  std::vector<std::string> lines;
  for (const auto& c : map.flush(peer_id, nullptr)) {
    lines.push_back(c.candidate);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"candidate:3", "candidate:4", "candidate:5", "candidate:6"}));
}

TEST(PendingCandidateMapTest, NamesListsPastTheirLifetimeAndTheOldestBeyondTheLimit) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  PendingCandidateMap map(PendingCandidateMap::Limits{.per_peer = 64, .peers = 3, .lifetime = 60s});
  map.add("a", candidate("candidate:a"), t0);
  map.add("b", candidate("candidate:b"), t0 + 10s);
  map.add("a", candidate("candidate:a2"), t0 + 50s);  // a later candidate does not renew the list
  map.add("c", candidate("candidate:c"), t0 + 20s);

  auto names = [&](steady_clock::time_point now) {
    std::vector<std::string> out;
    for (const auto& list : map.lists_to_drop(now)) {
      out.push_back(list.device_id);
    }
    return out;
  };
  const struct {
    steady_clock::duration at;
    std::vector<std::string> dropped;
  } cases[] = {
      {59s, {}},
      {60s, {"a"}},
      {75s, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(t0 + c.at), c.dropped) << duration_cast<seconds>(c.at).count() << " s";
  }

  map.add("d", candidate("candidate:d"), t0 + 30s);
  EXPECT_EQ(names(t0 + 30s), std::vector<std::string>{"a"}) << "four lists, three allowed: the oldest goes";

  // A stamp names one list: the peer's next list is not dropped by it.
  const auto stamps = map.lists_to_drop(t0 + 30s);
  map.flush("a", nullptr);
  map.add("a", candidate("candidate:a3"), t0 + 31s);
  map.drop_list(stamps.front());
  EXPECT_EQ(map.count("a"), 1u);
  map.drop_list(PendingCandidateMap::ListStamp{"b", t0 + 10s});
  EXPECT_EQ(map.count("b"), 0u);
}

TEST_F(ManagerTest, OverlongCandidatesAreRefusedWhetherQueuedOrApplied) {
  const std::string longest(max_candidate_length, 'x');
  const struct {
    const char* name;
    CandidatePayload payload;
    const char* refusal;  // what is too long, or nullptr: taken
  } cases[] = {
      {"longest line", candidate(longest), nullptr},
      {"line one byte longer", candidate(longest + "x"), "the candidate"},
      {"longest fields", CandidatePayload{longest, longest, 0, longest}, nullptr},
      {"media id one byte longer", CandidatePayload{"candidate:1", longest + "x", 0, std::nullopt},
       "the candidate's sdpMid"},
      {"user fragment one byte longer", CandidatePayload{"candidate:1", "0", 0, longest + "x"},
       "the candidate's usernameFragment"},
  };
  for (bool described : {false, true}) {
    make_device();
    if (described) {
      ASSERT_TRUE(accept_offer());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (described ? ", applied" : ", queued"));
      auto added = run(manager().add_remote_candidate(peer_id, c.payload));
      if (c.refusal != nullptr) {
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(),
                  "Could not add ICE candidate from peer-1: " + std::string(c.refusal) + " is longer than 2048 bytes");
      } else {
        EXPECT_TRUE(added) << added.error();
      }
    }
    EXPECT_EQ(described ? connection(connection_count() - 1)->added().size() : pending(), 2u);
  }
}

TEST_F(ManagerTest, OldListsOfPeersWithoutASessionAreDropped) {
  ASSERT_TRUE(connect());  // peer_id: a session waiting for its answer
  add_candidate("candidate:waits-for-answer");
  ASSERT_TRUE(run(manager().add_remote_candidate("stranger", candidate("candidate:s"))));

  clock_offset.store(std::chrono::seconds(61));
  ASSERT_TRUE(run(manager().add_remote_candidate("newcomer", candidate("candidate:n"))));
  EXPECT_EQ(run(device->pending_count("stranger")), 0u);
  EXPECT_EQ(run(device->pending_count("newcomer")), 1u);
  EXPECT_EQ(pending(), 1u) << "a peer with a session keeps its list";
  ASSERT_TRUE(run(manager().accept_answer(peer_id, offer_sdp)));
  EXPECT_EQ(connection(0)->added(), std::vector<std::string>{"candidate:waits-for-answer"});
}

TEST_F(ManagerTest, ListsBeyondTheLimitGoOldestFirst) {
  const std::size_t limit = PendingCandidateMap::Limits{}.peers;
  for (std::size_t i = 0; i <= limit; ++i) {
    clock_offset.store(std::chrono::milliseconds(i));
    ASSERT_TRUE(run(manager().add_remote_candidate("made-up-" + std::to_string(i), candidate("candidate:1"))));
  }
  EXPECT_EQ(run(device->pending_count("made-up-0")), 0u);
  for (std::size_t i = 1; i <= limit; ++i) {
    EXPECT_EQ(run(device->pending_count("made-up-" + std::to_string(i))), 1u) << i;
  }
}

}  // namespace
}  // namespace quillbay::testing
