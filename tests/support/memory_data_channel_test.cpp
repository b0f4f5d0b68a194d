#include "support/memory_data_channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace quillbay::testing {
namespace {

using boost::asio::awaitable;

template <class F>
auto run(Runtime& runtime, F f) {
  return boost::asio::co_spawn(runtime.executor(), std::move(f), boost::asio::use_future).get();
}

// A pair whose ends are dropped before its executor has run anything: its
// deliveries start only afterwards, and must find the pair still there
// (the sanitizer run of the unit tests sees a freed one).
TEST(MemoryDataChannel, PairDroppedBeforeItsDeliveriesStartIsReleased) {
  boost::asio::io_context io;
  std::weak_ptr<MemoryDataChannel> first;
  {
    auto pair = make_memory_channel_pair(io.get_executor());
    first = pair.first;
  }
  EXPECT_TRUE(first.expired());
  EXPECT_GT(io.run(), 0u);
}

// Messages arrive in order, one handler run at a time, even on several
// worker threads and with a handler that suspends.
TEST(MemoryDataChannel, DeliversInOrderOneAtATime) {
  Runtime runtime(4);
  runtime.start();
  auto pair = make_memory_channel_pair(runtime.executor(), 4);
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  pair.second->on_message([&](DataChannelMessage m) -> awaitable<void> {
    if (running.fetch_add(1) != 0) {
      overlapped = true;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::microseconds(200));
    co_await timer.async_wait(boost::asio::use_awaitable);
    {
      std::lock_guard lock(mutex);
      seen.push_back((m.is_string ? "t:" : "b:") + std::string(m.data.begin(), m.data.end()));
    }
    running.fetch_sub(1);
  });
  run(runtime, [&]() -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      const std::string text = std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_TRUE(co_await pair.first->send_text(text));
      } else {
        EXPECT_TRUE(co_await pair.first->send_binary(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
      }
    }
  });
  eventually(
      [&] {
        std::lock_guard lock(mutex);
        return seen.size() == 50;
      },
      std::chrono::seconds(30));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[i], (i % 2 == 0 ? "t:" : "b:") + std::to_string(i));
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(pair.first->sent_counts(), (std::pair<std::size_t, std::size_t>{25, 25}));
}

// A send completes only when the other side has room: with a stalled
// handler, the sender gets at most the buffer's capacity ahead.
TEST(MemoryDataChannel, SendWaitsForRoom) {
  Runtime runtime(2);
  runtime.start();
  auto pair = make_memory_channel_pair(runtime.executor(), 3);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> handled{0};
  pair.second->on_message([&, released](DataChannelMessage) -> awaitable<void> {
    if (handled.fetch_add(1) == 0) {
      released.wait();  // stall the first delivery
    }
    co_return;
  });
  std::atomic<int> sent{0};
  auto sending = boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> awaitable<void> {
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE(co_await pair.first->send_text("x"));
          ++sent;
        }
      },
      boost::asio::use_future);
  // One message in the stalled handler, three buffered; given a moment
  // more, the sender still gets no further.
  EXPECT_TRUE(eventually([&] { return sent.load() >= 4; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent.load(), 4);
  release.set_value();
  sending.get();
  eventually([&] { return handled.load() == 10; }, std::chrono::seconds(30));
  EXPECT_EQ(handled.load(), 10);
}

TEST(MemoryDataChannel, SwitchesAndClose) {
  Runtime runtime(2);
  runtime.start();
  auto pair = make_memory_channel_pair(runtime.executor());
  std::atomic<int> delivered{0};
  std::atomic<int> closes{0};
  std::atomic<int> opens{0};
  pair.second->on_open([&]() -> awaitable<void> {
    ++opens;
    co_return;
  });
  pair.second->on_message([&](DataChannelMessage) -> awaitable<void> {
    ++delivered;
    co_return;
  });
  pair.second->on_close([&]() -> awaitable<void> {
    EXPECT_EQ(delivered.load(), 2);  // queued messages come first
    ++closes;
    co_return;
  });
  pair.first->on_close([&]() -> awaitable<void> {
    ++closes;
    co_return;
  });

  pair.first->fail_sends_after(1, "injected");
  auto first = run(runtime, [&]() { return pair.first->send_text("one"); });
  auto second = run(runtime, [&]() { return pair.first->send_text("two"); });
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "injected");
  pair.first->clear_send_failure();
  EXPECT_TRUE(run(runtime, [&]() { return pair.first->send_text("three"); }));

  EXPECT_TRUE(pair.second->is_open());
  EXPECT_TRUE(run(runtime, [&]() { return pair.second->close(); }));
  EXPECT_FALSE(pair.first->is_open());
  auto after = run(runtime, [&]() { return pair.first->send_text("late"); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), memory_channel_closed);
  eventually([&] { return closes.load() == 2; }, std::chrono::seconds(30));
  EXPECT_EQ(closes.load(), 2);
  EXPECT_EQ(delivered.load(), 2);
  EXPECT_EQ(opens.load(), 1);
}

// A stopped end takes nothing in and is silent to the other end, until it
// resumes or the pair closes (a closed pair is never silent).
TEST(MemoryDataChannel, StoppedEndHoldsItsMessagesAndIsSilentToThePeer) {
  Runtime runtime(2);
  runtime.start();
  auto pair = make_memory_channel_pair(runtime.executor());
  std::atomic<int> delivered{0};
  std::atomic<bool> closed{false};
  pair.second->on_message([&](DataChannelMessage) -> awaitable<void> {
    ++delivered;
    co_return;
  });
  pair.second->on_close([&]() -> awaitable<void> {
    closed = true;
    co_return;
  });
  EXPECT_FALSE(pair.first->peer_silent());
  for (int round = 0; round < 2; ++round) {
    pair.second->stop();
    EXPECT_TRUE(pair.first->peer_silent());
    EXPECT_FALSE(pair.second->peer_silent());
    EXPECT_TRUE(run(runtime, [&]() { return pair.first->send_text("held"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(delivered.load(), round);
    if (round == 0) {
      pair.second->resume();
    } else {
      EXPECT_TRUE(run(runtime, [&]() { return pair.first->close(); }));
    }
    EXPECT_FALSE(pair.first->peer_silent());
    EXPECT_TRUE(eventually([&] { return delivered.load() == round + 1; }, std::chrono::seconds(30)));
  }
  EXPECT_TRUE(eventually([&] { return closed.load(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quillbay::testing
