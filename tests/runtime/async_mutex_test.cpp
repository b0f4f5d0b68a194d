#include "runtime/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"
#include "test_util.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          // Yield while holding, so later waiters really wait.
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
        },
        boost::asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock()) << "a free-looking mutex must not be taken past its waiters";

  held->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock()) << "the last guard released the mutex";
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime runtime(4);
  runtime.start();
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            const long seen = counter;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 8 * 300);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();

  bool cancelled_got_lock = true;
  bool second_got_lock = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto r = co_await (mutex.lock() || testing::sleep_for(10ms));
        cancelled_got_lock = r.index() == 0;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        second_got_lock = guard.owns_lock();
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await testing::sleep_for(50ms);
        held->unlock();
      },
      boost::asio::detached);
  io.run();
  EXPECT_FALSE(cancelled_got_lock);
  EXPECT_TRUE(second_got_lock);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quillbay::testing
