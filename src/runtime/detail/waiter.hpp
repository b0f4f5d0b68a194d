#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace quillbay::detail {

// One suspended asynchronous operation waiting for a value of type V.
// Its owner keeps it in a list under the owner's lock, takes it out and
// calls complete() after releasing that lock.
template <class V>
class Waiter {
 public:
  explicit Waiter(std::uint64_t id) : id_(id) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  std::uint64_t id() const { return id_; }

  // Resumes the operation on its own executor. Called at most once.
  virtual void complete(boost::system::error_code ec, V value) = 0;

 private:
  std::uint64_t id_;
};

template <class V, class Handler>
class HandlerWaiter final : public Waiter<V> {
 public:
  HandlerWaiter(std::uint64_t id, Handler handler)
      : Waiter<V>(id),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  // Installs a cancellation handler when the operation's handler has a
  // connected cancellation slot. `cancel` is called with no lock held.
  template <class Cancel>
  void on_cancel(Cancel cancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler<Cancel>>(std::move(cancel));
    }
  }

  void complete(boost::system::error_code ec, V value) override {
    // As post_from_outside does; written out here because g++ 12 at -O2
    // takes a second move of a variant value for a read of an uninitialized one.
    auto handoff = std::make_shared<std::mutex>();
    std::unique_lock posting(*handoff);
    {
      auto executor = work_.get_executor();
      boost::asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec, value = std::move(value),
                                   handoff]() mutable {
        { std::lock_guard posted(*handoff); }
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(value));
      });
    }
    posting.unlock();
  }

 private:
  template <class Cancel>
  struct CancelHandler {
    explicit CancelHandler(Cancel c) : cancel(std::move(c)) {}
    void operator()(boost::asio::cancellation_type type) {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) != boost::asio::cancellation_type::none) {
        cancel();
      }
    }
    Cancel cancel;
  };

  using Executor = boost::asio::associated_executor_t<Handler>;

  Handler handler_;
  boost::asio::executor_work_guard<Executor> work_;
};

template <class V, class Handler>
std::unique_ptr<HandlerWaiter<V, std::decay_t<Handler>>> make_waiter(std::uint64_t id, Handler&& handler) {
  return std::make_unique<HandlerWaiter<V, std::decay_t<Handler>>>(id, std::forward<Handler>(handler));
}

}  // namespace quillbay::detail
