#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/post_from_outside.hpp"

namespace quillbay::webrtc_detail {

// Resumes a completion handler on its own executor, from any thread.
template <class Handler, class... Args>
void resume(Handler&& handler, Args&&... args) {
  auto executor = boost::asio::get_associated_executor(handler);
  post_from_outside(std::move(executor),
                    [h = std::forward<Handler>(handler), ... a = std::forward<Args>(args)]() mutable {
                      std::move(h)(std::move(a)...);
                    });
}

// Starts `task` on `executor` later, never inside the caller: co_spawn
// alone may run the task's first part at once when called on a thread of
// the executor, for instance while the caller holds a lock the task takes.
template <class Executor, class Task>
void spawn_detached(const Executor& executor, Task task) {
  post_from_outside(executor, [executor, task = std::move(task)]() mutable {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  });
}

// Coroutines waiting for a condition that other threads change. The
// condition is read and changed under the list's mutex, so no wake-up is lost.
class WaitList {
 public:
  // Suspends while blocked() holds; blocked() is called under the mutex.
  template <class Blocked>
  boost::asio::awaitable<void> wait_while(Blocked blocked) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &blocked](auto handler) {
          std::unique_lock lock(mutex_);
          if (!blocked()) {
            lock.unlock();
            resume(std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler)]() mutable { resume(std::move(h)); });
        },
        boost::asio::use_awaitable);
  }

  // Runs change() under the mutex, then wakes every waiter to look again.
  template <class Change>
  void change_and_wake(Change change) {
    std::vector<std::move_only_function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      change();
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) {
      waiter();
    }
  }

  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> waiters_;
};

}  // namespace quillbay::webrtc_detail
