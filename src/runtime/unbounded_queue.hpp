#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/waiter.hpp"
#include "runtime/recv_result.hpp"

namespace quillbay {

namespace detail {

template <class T>
struct QueueState {
  using WaiterPtr = std::unique_ptr<Waiter<RecvResult<T>>>;

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;  // the receiver closed the queue or is gone
  std::uint64_t next_id = 0;
  WaiterPtr waiter;
};

}  // namespace detail

template <class T>
class UnboundedReceiver;

// A sending end of an unbounded multi-producer queue. Copies are further
// senders of the same queue. Sending never waits.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) { attach(); }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) {
      UnboundedSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { detach(); }

  UnboundedSender clone() const { return *this; }

  // Queues the item. False (and the item is dropped) once the receiver has
  // closed the queue or is gone, or for a default-constructed sender.
  bool send(T item) const {
    if (!state_) {
      return false;
    }
    typename detail::QueueState<T>::WaiterPtr waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) {
        return false;
      }
      if (!state_->waiter) {
        state_->items.push_back(std::move(item));
        return true;
      }
      waiter = std::move(state_->waiter);
    }
    waiter->complete({}, RecvResult<T>(std::move(item)));
    return true;
  }

  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_queue();
  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }

  void detach() {
    auto state = std::move(state_);
    if (!state) {
      return;
    }
    typename detail::QueueState<T>::WaiterPtr waiter;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) {
        waiter = std::move(state->waiter);
      }
    }
    if (waiter) {
      waiter->complete({}, std::unexpected(RecvError::closed));
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The one receiving end. Dropping it (or close()) makes every later send
// fail; items queued before close() can still be received.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { drop(); }

  // The next item in sending order, or RecvError::closed when nothing is
  // queued and every sender is gone (or the queue was closed). One receive at
  // a time; supports per-operation cancellation.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, RecvResult<T>)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

  boost::asio::awaitable<RecvResult<T>> receive() { return async_receive(boost::asio::use_awaitable); }

  // Refuses further sends; queued items stay receivable.
  void close() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_queue();
  explicit UnboundedReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  template <class Handler>
  void initiate(Handler handler) {
    auto state = state_;
    if (!state) {
      detail::make_waiter<RecvResult<T>>(0, std::move(handler))->complete({}, std::unexpected(RecvError::closed));
      return;
    }
    std::unique_lock lock(state->mutex);
    auto waiter = detail::make_waiter<RecvResult<T>>(state->next_id++, std::move(handler));
    if (!state->items.empty() || state->senders == 0 || state->closed) {
      RecvResult<T> result = std::unexpected(RecvError::closed);
      if (!state->items.empty()) {
        result = RecvResult<T>(std::move(state->items.front()));
        state->items.pop_front();
      }
      lock.unlock();
      waiter->complete({}, std::move(result));
      return;
    }
    const auto id = waiter->id();
    std::weak_ptr<detail::QueueState<T>> weak = state;
    waiter->on_cancel([weak, id] {
      auto s = weak.lock();
      if (!s) {
        return;
      }
      typename detail::QueueState<T>::WaiterPtr taken;
      {
        std::lock_guard guard(s->mutex);
        if (s->waiter && s->waiter->id() == id) {
          taken = std::move(s->waiter);
        }
      }
      if (taken) {
        taken->complete(boost::asio::error::operation_aborted, std::unexpected(RecvError::closed));
      }
    });
    state->waiter = std::move(waiter);
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) {
      return;
    }
    std::deque<T> discarded;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      discarded.swap(state->items);
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace quillbay
