/*
 * Helpers that run a coroutine to its end on a caller's io_context and that sleep inside a
 * coroutine.
 */
#pragma once

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace quillbay::testing {

// Runs `task` to its end on `io` (single-threaded) and gives its result.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // A previous run_task left io stopped. Without restart, run would return at once and the task
  // would never run.
  io.restart();
  io.run();
  // get hands back the task's value or rethrows the exception it ended with.
  return future.get();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer is bound to the executor of the coroutine that awaits it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quillbay::testing
