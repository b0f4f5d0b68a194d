/*
 * Tests an unbounded queue with many senders. Senders are cloned, and the receiver sees the close
 * only after every clone is gone, with queued items delivered first. Closing or dropping the
 * receiver makes every sender's send fail. Items keep their order per producer, and a receive that
 * loses a race with a timer leaves later items for the next receive.
 */
#include "runtime/unbounded_queue.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "test_util.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

template <class T>
awaitable<std::vector<T>> drain(UnboundedReceiver<T>& rx) {
  std::vector<T> items;
  for (;;) {
    auto r = co_await rx.receive();
    // Any error other than closed fails the test, but drain still returns the items it collected.
    if (!r) {
      EXPECT_EQ(r.error(), RecvError::closed);
      co_return items;
    }
    items.push_back(std::move(*r));
  }
}

TEST(UnboundedQueue, DeliversQueuedItemsThenClosesWhenEverySenderIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<std::string>();
  auto second = tx.clone();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(second.send("b"));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(second.send("c")) << "one sender left keeps the queue open";
  { auto gone = std::move(second); }
  EXPECT_EQ(testing::run_task(io, drain(rx)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UnboundedQueue, WaitingReceiverSeesTheLastSenderGo) {
  boost::asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(1);
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto items = testing::run_task(io, drain(rx));
  producer.join();
  EXPECT_EQ(items, std::vector<int>{1});
}

TEST(UnboundedQueue, SendFailsOnceTheReceiverIsClosedOrGone) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = make_unbounded_queue<int>();
    EXPECT_TRUE(tx.send(1));
    // Closing on the receiver side stops further sends, while items already queued stay readable.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(testing::run_task(io, drain(rx)), std::vector<int>{1}) << "close keeps what was queued";
  }
  {
    auto [tx, rx] = make_unbounded_queue<int>();
    auto other = tx.clone();
    { auto gone = std::move(rx); }
    // Dropping the receiver makes sends fail from both the original sender and its clone.
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(other.send(2));
  }
}

TEST(UnboundedQueue, ConcurrentProducersKeepTheirOwnOrder) {
  boost::asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<std::pair<int, int>>();
  constexpr int producer_count = 4;
  constexpr int item_count = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < producer_count; ++p) {
    // Each thread owns a clone, and the original is dropped below, so the queue closes only after
    // the last producer finishes.
    producers.emplace_back([p, sender = tx.clone()] {
      for (int i = 0; i < item_count; ++i) sender.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  // drain runs while producers may still be sending. It ends only when all four clones are gone.
  auto items = testing::run_task(io, drain(rx));
  for (auto& t : producers) t.join();
  ASSERT_EQ(items.size(), std::size_t{producer_count * item_count});
  std::vector<int> next(producer_count, 0);
  // Items from different producers may interleave, but each producer's indices must arrive as 0,
  // 1, 2 and so on.
  for (auto [p, i] : items) {
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
}

TEST(UnboundedQueue, CancelledReceiveLosesNoItem) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  auto raced = testing::run_task(io, [&]() -> awaitable<bool> {
    // Nothing is sent, so the 10 ms sleep wins and the pending receive is cancelled. Index 0 would
    // mean the receive had won.
    auto r = co_await (rx.receive() || testing::sleep_for(10ms));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(raced);
  EXPECT_TRUE(tx.send(5));
  // The item sent after the cancellation must reach this next receive rather than be lost with the
  // cancelled one.
  EXPECT_EQ(testing::run_task(io, rx.receive()), RecvResult<int>(5));
}

}  // namespace
}  // namespace quillbay::testing
