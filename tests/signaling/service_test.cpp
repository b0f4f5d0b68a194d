#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "signaling/service.hpp"
#include "support/fake_shell.hpp"
#include "test_helpers.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> describe(const std::vector<ApplicationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (auto* state = std::get_if<SignalingStateChanged>(&event)) {
      out.push_back("state " + std::string(signaling_state_name(state->state)));
    } else if (auto* peers = std::get_if<OnlinePeersUpdated>(&event)) {
      out.push_back("peers " + std::to_string(peers->devices.size()));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(SignalingCells, StateChangesPublishOnceAndListsPublishEveryTime) {
  SignalingService service = create_signaling_service(create_event_bus());
  auto events = service.event_sender.subscribe();

  ASSERT_TRUE(set_signaling_state(*service.connection_state, service.event_sender, SignalingState::disconnected));
  ASSERT_TRUE(set_signaling_state(*service.connection_state, service.event_sender, SignalingState::connecting));
  ASSERT_TRUE(set_signaling_state(*service.connection_state, service.event_sender, SignalingState::connecting));
  ASSERT_TRUE(set_signaling_state(*service.connection_state, service.event_sender, SignalingState::connected));
  const std::vector<OnlineDevice> list{{"a", "A", Platform::linux}, {"b", "B", Platform::macos}};
  ASSERT_TRUE(replace_online_devices(*service.online_devices, service.event_sender, list));
  ASSERT_TRUE(replace_online_devices(*service.online_devices, service.event_sender, list));

  EXPECT_EQ(describe(published(events)),
            (std::vector<std::string>{"state connecting", "state connected", "peers 2", "peers 2"}));
  EXPECT_EQ(read_signaling_state(service), SignalingState::connected);
  EXPECT_EQ(read_online_devices(service), list);
}

TEST(SignalingOutboundSlot, RefusesWhileEmptyAndQueuesOnTheCurrentQueue) {
  SignalingService service = create_signaling_service(create_event_bus());
  EXPECT_EQ(queue_signaling_offer(service, "b", "sdp"), failure("The signaling service is not running."));
  auto no_sink = create_candidate_sink(service);
  ASSERT_FALSE(no_sink);
  EXPECT_EQ(no_sink.error(), "The signaling service is not running.");

  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  service.outbound_slot->sender = sender;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(queue_signaling_offer(service, "b", "offer-sdp"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[signaling] queued offer for b\n");
  auto sink = create_candidate_sink(service);
  ASSERT_TRUE(sink);
  const CandidatePayload candidate{"c", std::nullopt, std::nullopt, std::nullopt};
  (*sink)("b", candidate);
  EXPECT_EQ(queued(receiver),
            (std::vector<OutgoingSignalingMessage>{OutgoingSignalingMessage::offer("b", "offer-sdp"),
                                                   OutgoingSignalingMessage::candidate("b", candidate)}));

  // The session has ended, the slot not yet been emptied: the queue is closed.
  { auto gone = std::move(receiver); }
  EXPECT_EQ(queue_signaling_offer(service, "b", "sdp"), failure("Could not queue the signaling offer."));

  // A later attempt's queue does not revive a sink of an earlier one.
  auto [later_sender, later_receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  service.outbound_slot->sender = later_sender;
  ::testing::internal::CaptureStderr();
  (*sink)("b", candidate);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[signaling] could not queue ICE candidate for b\n");
  EXPECT_TRUE(queued(later_receiver).empty());
}

class NoRelayTarget : public RelayTarget {
 public:
  boost::asio::awaitable<Result<std::string>> accept_offer(std::string, std::string, CandidateSink) override {
    co_return failure("unused");
  }
  boost::asio::awaitable<VoidResult> accept_answer(std::string, std::string) override { co_return failure("unused"); }
  boost::asio::awaitable<VoidResult> add_remote_candidate(std::string, CandidatePayload) override {
    co_return failure("unused");
  }
};

// Records each reconnect delay; the `hold_from`-th sleep never ends.
struct SleepLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> sleeps;
  std::size_t hold_from = 7;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return sleeps.size() >= count; });
  }
};

boost::asio::awaitable<void> recorded_sleep(std::shared_ptr<SleepLog> log, std::chrono::milliseconds duration) {
  bool hold = false;
  {
    std::lock_guard lock(log->mutex);
    log->sleeps.push_back(duration);
    hold = log->sleeps.size() >= log->hold_from;
  }
  log->changed.notify_all();
  if (hold) {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 24h);
    co_await forever.async_wait(boost::asio::use_awaitable);
  }
}

std::string closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return std::to_string(acceptor.local_endpoint().port());
}

TEST(SignalingServiceTask, DelaysDoubleToThirtySecondsWithJitterWhileSessionsFail) {
  Runtime runtime(2);
  runtime.start();
  SignalingService service = create_signaling_service(create_event_bus());
  auto events = service.event_sender.subscribe();
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key);
  auto credentials = std::make_shared<const DeviceCredentials>(
      DeviceCredentials{{"device-a", "key-a", "A", Platform::linux}, std::move(*key)});
  auto shell = std::make_shared<testing::FakeShellHandle>();
  auto log = std::make_shared<SleepLog>();
  SignalingServiceOptions options;
  options.endpoints.signaling_url = "wss://127.0.0.1:" + closed_port() + "/signaling";
  options.sleep = [log](std::chrono::milliseconds duration) { return recorded_sleep(log, duration); };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto target = std::make_shared<NoRelayTarget>();
  ASSERT_TRUE(start_signaling_service(service, runtime.executor(), credentials, target, shell, "device-a", options));
  // A second start while the task runs starts nothing.
  ASSERT_TRUE(start_signaling_service(service, runtime.executor(), credentials, target, shell, "device-a", options));
  const bool reached = log->wait_for(7);
  std::this_thread::sleep_for(50ms);
  runtime.stop();
  runtime.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reached) << err;

  std::vector<long> whole_seconds;
  for (auto sleep : log->sleeps) {
    whole_seconds.push_back(static_cast<long>(sleep.count() / 1000));
  }
  EXPECT_EQ(whole_seconds, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(out,
            "[signaling] reconnecting in 1 seconds\n[signaling] reconnecting in 2 seconds\n"
            "[signaling] reconnecting in 4 seconds\n[signaling] reconnecting in 8 seconds\n"
            "[signaling] reconnecting in 16 seconds\n[signaling] reconnecting in 30 seconds\n"
            "[signaling] reconnecting in 30 seconds\n");
  EXPECT_NE(err.find("[signaling] connection lost: Could not connect to the Quillbay signaling server: "),
            std::string::npos)
      << err;
  // Every attempt goes connecting, then empties the list and goes disconnected.
  const auto seen = describe(published(events));
  ASSERT_EQ(seen.size(), 21u);
  for (std::size_t i = 0; i < seen.size(); i += 3) {
    EXPECT_EQ(std::vector<std::string>(seen.begin() + i, seen.begin() + i + 3),
              (std::vector<std::string>{"state connecting", "peers 0", "state disconnected"}));
  }
  // The jitter spreads over the second: not every delay sits on a whole second.
  bool any_jitter = false;
  for (auto sleep : log->sleeps) {
    any_jitter = any_jitter || sleep.count() % 1000 != 0;
  }
  EXPECT_TRUE(any_jitter);
  EXPECT_TRUE(service.running->load());
  EXPECT_FALSE(service.outbound_slot->sender.has_value());
}

}  // namespace
}  // namespace quillbay::testing
