/*
 * Tests a one-value channel made as a sender and receiver pair. The value may come before or
 * during a wait, from this thread or another, and is moved out to the receiver exactly once. After
 * that, or when the sender is dropped unsent, receiving reports closed. receive_for adds a timeout
 * that leaves the channel usable, and try_receive polls without waiting. Dropping the receiver
 * makes the sender see the channel closed.
 */
#include "runtime/oneshot.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "test_util.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Oneshot, DeliversAValueSentBeforeOrDuringTheWait) {
  boost::asio::io_context io;
  {
    // A unique_ptr value checks that a move-only type goes through the channel.
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
    auto r = testing::run_task(io, rx.receive());
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 7);
    EXPECT_EQ(testing::run_task(io, rx.receive()).error(), RecvError::closed) << "a value is taken once";
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The sender moves into the thread, so the value arrives while run_task is already waiting on
    // io.
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      tx.send(8);
    });
    auto r = testing::run_task(io, rx.receive());
    sender.join();
    EXPECT_EQ(r, RecvResult<int>(8));
  }
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(testing::run_task(io, rx.receive()).error(), RecvError::closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    // The long timeout makes sure the result comes from the dropped sender, not from the timer.
    auto r = testing::run_task(io, rx.receive_for(5s));
    dropper.join();
    EXPECT_EQ(r.error(), RecvError::closed);
  }
}

TEST(Oneshot, TryReceiveTakesOnlyAValueThatHasCome) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    EXPECT_FALSE(rx.try_receive()) << "nothing has come yet";
    EXPECT_TRUE(tx.send(std::make_unique<int>(3)));
    auto taken = rx.try_receive();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, 3);
    EXPECT_FALSE(rx.try_receive()) << "a value is taken once";
    EXPECT_EQ(testing::run_task(io, rx.receive()).error(), RecvError::closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    // Once the sender is dropped, try_receive still gives nothing, and receive reports closed
    // rather than waiting.
    EXPECT_FALSE(rx.try_receive());
    EXPECT_EQ(testing::run_task(io, rx.receive()).error(), RecvError::closed);
  }
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // The sender sees the receiver's drop at once through is_closed, and any later send is refused.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, ReceiveForTimesOutOrGetsTheValue) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<int>();
    const auto start = std::chrono::steady_clock::now();
    // Nothing is sent, so the 30 ms limit expires and the result is timed_out, after at least that
    // long.
    auto r = testing::run_task(io, rx.receive_for(30ms));
    EXPECT_EQ(r.error(), RecvError::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_TRUE(tx.send(1)) << "the receiver still exists after a timeout";
    EXPECT_EQ(testing::run_task(io, rx.receive()), RecvResult<int>(1)) << "a late value is not lost";
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send(2);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = testing::run_task(io, rx.receive_for(10s));
    sender.join();
    EXPECT_EQ(r, RecvResult<int>(2));
    // The value comes after about 10 ms, so the run must end far under the 10 s limit rather than
    // waiting out the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the pending timer must not hold the task";
  }
}

// The sending thread is still inside the executor's queue for a moment
// after the receiver can have resumed; the runtime may go away as soon as
// the value has arrived.
TEST(Oneshot, RuntimeMayGoAwayOnceAValueFromAnotherThreadHasArrived) {
  // Fifty rounds repeat a thread race. The runtime leaves scope as soon as received.get() returns,
  // possibly while the sender thread is still inside send.
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    std::thread sender;
    {
      Runtime runtime(2);
      runtime.start();
      auto received = boost::asio::co_spawn(runtime.executor(), rx.receive(), boost::asio::use_future);
      sender = std::thread([tx = std::move(tx), round]() mutable {
        std::this_thread::sleep_for(1ms);  // the receiver is waiting by now
        tx.send(round);
      });
      EXPECT_EQ(received.get(), RecvResult<int>(round));
    }
    // The sender is joined only after the runtime is destroyed, so its send may outlive the
    // runtime.
    sender.join();
  }
}

}  // namespace
}  // namespace quillbay::testing
