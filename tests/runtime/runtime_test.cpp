/*
 * Tests a runtime with a fixed number of worker threads on one io_context. run_blocking runs a
 * callable away from those workers, then resumes the awaiting coroutine on a worker. The coroutine
 * receives the callable's value, no value, or its exception. Counted checks that the callable's
 * copies are all destroyed. The last test has a spawned task report its end before stop and join
 * shut the runtime down.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quillbay::testing {
namespace {

using boost::asio::awaitable;

TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumesOnThem) {
  Runtime runtime(2);
  runtime.start();
  auto executor = runtime.executor();
  auto future = boost::asio::co_spawn(
      executor,
      [&]() -> awaitable<std::string> {
        std::atomic<bool> on_worker{true};
        auto result = co_await run_blocking([&]() -> Result<std::unique_ptr<int>> {
          // Records whether the job is on an io_context thread. The expected text leaves out "ran
          // on worker", so this must come out false.
          on_worker = runtime.io_context().get_executor().running_in_this_thread();
          return std::make_unique<int>(41);
        });
        std::string where =
            runtime.io_context().get_executor().running_in_this_thread() ? "resumed on worker" : "resumed elsewhere";
        if (on_worker) where += ", ran on worker";
        co_await run_blocking([] {});
        // result holds a unique_ptr to 41, so 41 + 1 gives the 42 in the expected text.
        co_return where + " " + std::to_string(**result + 1);
      },
      boost::asio::use_future);
  EXPECT_EQ(future.get(), "resumed on worker 42");
}

TEST(Runtime, RunBlockingRethrowsInTheCoroutine) {
  Runtime runtime(1);
  runtime.start();
  auto future = boost::asio::co_spawn(
      runtime.executor(),
      []() -> awaitable<int> { co_return co_await run_blocking([]() -> int { throw std::runtime_error("boom"); }); },
      boost::asio::use_future);
  EXPECT_THROW(future.get(), std::runtime_error);
}

// Counts its live copies, to catch a callable destroyed twice or never.
struct Counted {
  explicit Counted(std::atomic<int>& counter) : live(&counter) { ++counter; }
  // Declaring a copy constructor suppresses the implicit move constructor, so moves also go
  // through this counting copy.
  Counted(const Counted& other) : live(other.live) { ++*live; }
  ~Counted() { --*live; }
  std::atomic<int>* live;
};

awaitable<int> run_counted_jobs(std::atomic<int>& live) {
  Counted counted(live);
  auto value_job = [counted] { return 2; };
  auto void_job = [counted] {};
  const int value = co_await run_blocking(std::move(value_job));
  co_await run_blocking(std::move(void_job));
  co_return value;
}

TEST(Runtime, RunBlockingDestroysItsCallableOnce) {
  Runtime runtime(1);
  runtime.start();
  std::atomic<int> live{0};
  EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), run_counted_jobs(live), boost::asio::use_future).get(), 2);
  // Every copy made while moving the two lambdas into run_blocking must be gone once the coroutine
  // has finished, leaving the count at zero.
  EXPECT_EQ(live.load(), 0);
}

awaitable<void> wait_blocking(std::shared_future<void> gate) {
  auto job = [gate] { gate.wait(); };
  co_await run_blocking(std::move(job));
}

TEST(Runtime, StopEndsIdleWorkersAndTasksReportTheirEnd) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.thread_count(), 3u);
  runtime.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  // The job blocks on the shared future until the promise is set, so the task cannot have finished
  // 20 ms later.
  auto handle = spawn_task(runtime.executor(), wait_blocking(released));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(handle.finished());
  release.set_value();
  // Polls up to 200 times at 5 ms each, about one second, for the task to report its end.
  for (int i = 0; i < 200 && !handle.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(handle.finished());
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace quillbay::testing
