/*
 * Runs one io_context on a fixed set of worker threads, keeping them alive with a work guard until
 * stop(), and provides the shared blocking pool and detached task spawning. start() must come
 * before work runs, and stop() must come before join() or join() waits forever.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "runtime/task.hpp"

namespace quillbay {

Runtime::Runtime(unsigned threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
      io_(static_cast<int>(threads_)) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  // A second call is a no-op, so workers are never duplicated.
  if (!workers_.empty() || work_) {
    return;
  }
  work_.emplace(io_.get_executor());
  workers_.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

void Runtime::join() {
  for (auto& worker : workers_) {
    // A worker joining itself would throw std::system_error, so the calling worker is skipped, for
    // example when the Runtime is destroyed from inside a handler.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
      worker.join();
    }
  }
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(executor, std::move(task), [finished](std::exception_ptr error) {
    // Set before any rethrow, so the handle reports a failed task as finished too; the rethrown
    // exception leaves io_.run() on a worker thread, and an uncaught exception there calls
    // std::terminate.
    finished->store(true);
    if (error) {
      std::rethrow_exception(error);
    }
  });
  return TaskHandle(std::move(finished));
}

}  // namespace quillbay
