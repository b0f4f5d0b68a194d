#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "webrtc/thread/wait_list.hpp"

namespace quillbay::webrtc_detail {

// A WebRTC handle's events on their way to its handlers: queued from any
// thread under the handle's mutex, and handed over in order by one coroutine
// at a time on the handle's executor. A failing handler does not stop the
// later events.
template <class Event>
class EventQueue {
 public:
  explicit EventQueue(std::mutex& mutex) : mutex_(mutex) {}

  // Under the handle's mutex.
  std::deque<Event>& events() { return events_; }

  // Under the handle's mutex: starts handing the events over, unless that
  // runs already or none waits. `take(events)` is called under the mutex
  // while events wait; it pops the front event and returns the step that
  // hands it over (called and awaited outside the mutex), or returns nothing
  // to hold the events until the next start. `take` keeps the handle alive.
  template <class Take>
  void start_locked(const boost::asio::any_io_executor& executor, Take take) {
    if (draining_ || events_.empty()) {
      return;
    }
    draining_ = true;
    spawn_detached(executor, drain(this, std::move(take)));
  }

 private:
  template <class Take>
  static boost::asio::awaitable<void> drain(EventQueue* queue, Take take) {
    for (;;) {
      decltype(take(queue->events_)) step;
      {
        std::lock_guard lock(queue->mutex_);
        if (!queue->events_.empty()) {
          step = take(queue->events_);
        }
        if (!step) {
          queue->draining_ = false;
          co_return;
        }
      }
      try {
        co_await (*step)();
      } catch (...) {
        // A failing handler must not stop the later events.
      }
    }
  }

  std::mutex& mutex_;
  std::deque<Event> events_;
  bool draining_ = false;
};

}  // namespace quillbay::webrtc_detail
