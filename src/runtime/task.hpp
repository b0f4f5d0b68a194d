#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillbay {

// The handle of a detached task: nobody awaits it, but it tells whether the
// task has ended.
class TaskHandle {
 public:
  bool finished() const { return finished_->load(); }

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> finished) : finished_(std::move(finished)) {}
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Starts `task` on `executor`. An exception escaping the task ends the process.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace quillbay
