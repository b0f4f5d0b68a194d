// The sender's wait for "acknowledged", over a scripted channel: sends go
// through at once, and the test says when what was sent has reached the
// peer and whether the peer is silent. The peer never answers unless told.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "peer_connection/transfer_sender.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ScriptedChannel final : public DataChannel {
 public:
  std::atomic<bool> delivered_now{false};
  std::atomic<bool> silent_now{false};
  std::atomic<bool> open_now{true};
  std::atomic<int> texts{0};

  std::string label() const override { return "scripted"; }
  bool is_open() const override { return open_now; }
  bool peer_silent() const override { return open_now && silent_now; }
  bool delivered() const override { return delivered_now; }
  boost::asio::awaitable<VoidResult> send_text(std::string) override {
    ++texts;
    co_return VoidResult{};
  }
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t>) override { co_return VoidResult{}; }
  boost::asio::awaitable<VoidResult> close() override {
    open_now = false;
    co_return VoidResult{};
  }
  void on_open(OpenHandler) override {}
  void on_message(MessageHandler) override {}
  void on_close(CloseHandler) override {}
  void on_error(ErrorHandler) override {}
};

// What the channel does once "complete" has been queued, and when the wait
// may begin to count: it ends no earlier than its limit after that, with the
// time-out's text, unless the peer acknowledged.
TEST(SenderAcknowledgement, CountsFromDeliveryAndOnlyWhileThePeerIsHeard) {
  constexpr auto limit = 150ms;
  enum class Script {
    delivered_at_once,       // a live receiver that never acknowledges
    delivered_late,          // a slow path: "complete" reaches it later
    silent_then_heard,       // delivered, the peer stopped, then on again
    closed_before_delivery,  // the connection ended: counted from then
    acknowledged_early,      // the answer comes before delivery is reported
  };
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"delivered at once, never acknowledged", Script::delivered_at_once},
      {"delivered late", Script::delivered_late},
      {"silent after delivery, then heard", Script::silent_then_heard},
      {"closed before delivery", Script::closed_before_delivery},
      {"acknowledged before delivery is reported", Script::acknowledged_early},
  };
  Runtime runtime(2);
  runtime.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto source = dir / "a.bin";
    write_text_file(source, "abc");
    TransferSender sender(create_event_bus(), limit);
    auto channel = std::make_shared<ScriptedChannel>();
    channel->delivered_now = c.script == Script::delivered_at_once;
    channel->silent_now = c.script == Script::silent_then_heard;
    // The wait cannot begin before the transfer does.
    auto counting_from = Clock::now();
    auto sending = boost::asio::co_spawn(runtime.executor(), sender.transfer_file("device-b", channel, source.string()),
                                         boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return channel->texts.load() == 2; }, 60s)) << "\"complete\" was not sent";
    if (c.script != Script::delivered_at_once) {
      // Many times the limit: the wait has not begun, or does not count.
      std::this_thread::sleep_for(3 * limit);
      ASSERT_EQ(sending.wait_for(0s), std::future_status::timeout) << "the wait ended before it should count";
      counting_from = Clock::now();
      switch (c.script) {
        case Script::delivered_late:
          channel->delivered_now = true;
          break;
        case Script::silent_then_heard:
          channel->delivered_now = true;
          channel->silent_now = false;
          break;
        case Script::closed_before_delivery:
          channel->open_now = false;
          break;
        case Script::acknowledged_early: {
          std::string id;
          boost::asio::co_spawn(
              runtime.executor(),
              [&]() -> boost::asio::awaitable<void> {
                auto guard = co_await sender.pending_acknowledgements()->mutex.lock();
                id = sender.pending_acknowledgements()->waiting.begin()->first;
              },
              boost::asio::use_future)
              .get();
          boost::asio::co_spawn(runtime.executor(), sender.acknowledge(id), boost::asio::use_future).get();
          break;
        }
        default:
          break;
      }
    }
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
    const auto ended = Clock::now();
    const auto result = sending.get();
    if (c.script == Script::acknowledged_early) {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with(" timed out waiting for receiver acknowledgement")) << result.error();
    EXPECT_GE(ended - counting_from, limit);
  }
}

}  // namespace
}  // namespace quillbay::testing
