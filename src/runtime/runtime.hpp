#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/post_from_outside.hpp"

namespace quillbay {

// The multi-threaded runtime: one io_context run by a pool of worker threads.
class Runtime {
 public:
  // `threads` == 0 means one worker per hardware thread.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the workers; they keep running while idle until stop(). Once only.
  void start();
  // Makes the workers return as soon as their current handlers end.
  void stop();
  // Waits for every worker to return.
  void join();

  unsigned thread_count() const { return threads_; }
  boost::asio::io_context& io_context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  unsigned threads_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The process-wide pool of blocking threads for file work.
boost::asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the calling coroutine on its own
// executor with f's result, moved (move-only results are fine). An exception
// thrown by `f` is rethrown in the coroutine.
//
// With g++ 12, a lambda that captures values with destructors must be named
// before the co_await: `auto job = [...] {...}; co_await run_blocking(std::move(job));`.
// The compiler destroys such a temporary twice when it stands inside the
// co_await expression itself.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using replacement = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<replacement>) {
    // Named first: g++ 12 destroys a capturing lambda temporary inside a
    // co_await expression twice.
    auto job = [f = std::move(f)]() mutable {
      f();
      return true;
    };
    co_await run_blocking(std::move(job));
  } else {
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<replacement>)>(
        [](auto handler, F fn) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                              fn = std::optional<F>(std::move(fn))]() mutable {
            std::optional<replacement> value;
            std::exception_ptr error;
            try {
              value.emplace((*fn)());
            } catch (...) {
              error = std::current_exception();
            }
            fn.reset();  // before the coroutine goes on
            auto executor = work.get_executor();
            post_from_outside(std::move(executor),
                              [handler = std::move(handler), work = std::move(work), error,
                               value = std::move(value)]() mutable { std::move(handler)(error, std::move(value)); });
          });
        },
        boost::asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

}  // namespace quillbay
