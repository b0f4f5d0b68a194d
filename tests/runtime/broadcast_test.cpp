/*
 * Tests a bounded broadcast channel where each subscriber gets its own copy of every value sent
 * after it subscribed. A subscriber that falls more than the capacity behind gets one lag result
 * with the number of values it missed. It then resumes at the oldest value still held. Dropping
 * the sender closes the channel, which is what lets drain return. Receives run on a
 * single-threaded io_context and can be woken by sends from another thread.
 */
#include "runtime/broadcast.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "test_util.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Every result until "closed", written as text: values as themselves,
// lags as "lagged N".
awaitable<std::vector<std::string>> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = co_await rx.receive();
    if (auto* v = std::get_if<int>(&r)) {
      seen.push_back(std::to_string(*v));
    } else if (auto* lag = std::get_if<BroadcastLagged>(&r)) {
      seen.push_back("lagged " + std::to_string(lag->skipped));
    } else {
      // Any result that is neither a value nor a lag is taken as the close, so the loop ends only
      // after the sender is gone.
      co_return seen;
    }
  }
}

TEST(Broadcast, LaggingSubscriberLearnsTheCountOnceAndContinuesWithTheOldestHeld) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<std::string> expected;
  };
  // Worked case: capacity 3 with 9 sent keeps 7, 8 and 9, so the 6 older values are reported as
  // one lag before the held ones. Capacity 4 with exactly 4 sent never lags.
  const Case cases[] = {
      {4, 4, {"1", "2", "3", "4"}},
      {4, 5, {"lagged 1", "2", "3", "4", "5"}},
      {3, 9, {"lagged 6", "7", "8", "9"}},
      {1, 2, {"lagged 1", "2"}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto tx = make_broadcast<int>(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sent; ++i) EXPECT_TRUE(tx.send(i));
    { auto gone = std::move(tx); }
    // The scoped move just above dropped the sender, so drain sees every held value and then the
    // close, instead of waiting forever.
    EXPECT_EQ(testing::run_task(io, drain(rx)), c.expected) << "capacity " << c.capacity << ", sent " << c.sent;
  }
}

TEST(Broadcast, ValuesWithoutSubscriberAreDroppedAndLaterSubscribersStartFresh) {
  boost::asio::io_context io;
  auto tx = make_broadcast<int>(8);
  // No subscriber exists yet, so send reports false and the value is kept for no one.
  EXPECT_FALSE(tx.send(1));
  auto early = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(tx.receiver_count(), 2u);
  { auto gone = std::move(early); }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(tx); }
  // late subscribed after 2 was sent, so it sees only 3. Dropping early lowered the count without
  // closing the channel.
  EXPECT_EQ(testing::run_task(io, drain(late)), std::vector<std::string>{"3"});
}

TEST(Broadcast, EachSubscriberLagsOnItsOwn) {
  boost::asio::io_context io;
  auto tx = make_broadcast<int>(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 1; i <= 4; ++i) {
    tx.send(i);
    // fast takes each value right after it is sent, so it never falls behind the capacity of 2.
    auto r = testing::run_task(io, fast.receive());
    fast_seen.push_back(std::to_string(std::get<int>(r)));
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(testing::run_task(io, drain(fast)), std::vector<std::string>{});
  // slow read nothing while 1 to 4 arrived. With room for 2 values, it missed 1 and 2.
  EXPECT_EQ(testing::run_task(io, drain(slow)), (std::vector<std::string>{"lagged 2", "3", "4"}));
}

TEST(Broadcast, WaitingSubscribersAreWokenByValuesAndByClose) {
  boost::asio::io_context io;
  auto tx = make_broadcast<int>(64);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  // The sender moves into the publisher thread and is dropped there after the last value. Both
  // waiting drains are woken first by values and then by the close.
  std::thread publisher([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(5ms);
      tx.send(i);
    }
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(tx);
  });
  std::vector<std::string> seen_a, seen_b;
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { seen_a = co_await drain(a); }, boost::asio::detached);
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { seen_b = co_await drain(b); }, boost::asio::detached);
  // run returns only once both spawned drains have finished, which needs the close from the
  // publisher thread.
  io.run();
  publisher.join();
  const std::vector<std::string> all{"1", "2", "3"};
  EXPECT_EQ(seen_a, all);
  EXPECT_EQ(seen_b, all);
}

}  // namespace
}  // namespace quillbay::testing
