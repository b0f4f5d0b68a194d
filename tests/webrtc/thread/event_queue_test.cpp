#include "webrtc/thread/event_queue.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillbay::webrtc_detail {
namespace {

using Step = std::function<boost::asio::awaitable<void>()>;

// A handle over the queue: each event is a number whose step writes down
// when it starts and ends, waiting in between so that a second coroutine
// handing events over at the same time would show; a negative number's step
// throws. While `hold` is set, events stay queued.
struct Handle : std::enable_shared_from_this<Handle> {
  explicit Handle(boost::asio::io_context& context) : io(context) {}

  void push(int event) {
    std::lock_guard lock(mutex);
    queue.events().push_back(event);
    queue.start_locked(io.get_executor(), [self = shared_from_this()](std::deque<int>& events) {
      std::optional<Step> step;
      if (self->hold) {
        return step;
      }
      const int next = events.front();
      events.pop_front();
      step = [self, next]() -> boost::asio::awaitable<void> {
        self->seen.push_back("start " + std::to_string(next));
        if (next == 1) {
          self->push(5);  // queued from a handler: after what waits already
        }
        boost::asio::steady_timer timer(self->io, std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (next < 0) {
          throw std::runtime_error("handler failed");
        }
        self->seen.push_back("end " + std::to_string(next));
      };
      return step;
    });
  }

  boost::asio::io_context& io;
  std::mutex mutex;
  EventQueue<int> queue{mutex};
  bool hold = false;
  std::vector<std::string> seen;
};

TEST(EventQueue, HandsEventsOverInOrderOneAtATimePastAFailingHandler) {
  boost::asio::io_context io;
  auto handle = std::make_shared<Handle>(io);
  for (int event : {1, 2, -3, 4}) {
    handle->push(event);
  }
  io.run();
  EXPECT_EQ(handle->seen, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start -3", "start 4",
                                                    "end 4", "start 5", "end 5"}));
}

TEST(EventQueue, HeldEventsWaitInOrderForTheNextStart) {
  boost::asio::io_context io;
  auto handle = std::make_shared<Handle>(io);
  handle->hold = true;
  handle->push(2);
  handle->push(3);
  io.run();
  EXPECT_TRUE(handle->seen.empty());
  EXPECT_EQ(handle->queue.events().size(), 2u);

  handle->hold = false;
  handle->push(4);
  io.restart();
  io.run();
  EXPECT_EQ(handle->seen, (std::vector<std::string>{"start 2", "end 2", "start 3", "end 3", "start 4", "end 4"}));
}

}  // namespace
}  // namespace quillbay::webrtc_detail
