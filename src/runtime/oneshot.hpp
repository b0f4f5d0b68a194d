#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/waiter.hpp"
#include "runtime/recv_result.hpp"

namespace quillbay {

namespace detail {

template <class T>
struct OneshotState {
  using WaiterPtr = std::unique_ptr<Waiter<RecvResult<T>>>;

  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;
  std::uint64_t next_id = 0;
  WaiterPtr waiter;

  // Completes the waiter `id` with `result` when it still waits.
  void finish(std::uint64_t id, RecvResult<T> result, boost::system::error_code ec = {}) {
    WaiterPtr taken;
    {
      std::lock_guard lock(mutex);
      if (!waiter || waiter->id() != id) {
        return;
      }
      taken = std::move(waiter);
    }
    taken->complete(ec, std::move(result));
  }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending half of a one-shot channel: sends one value, once.
// Dropping it unsent makes the receiver's wait end with RecvError::closed.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value. False when the receiver is gone (the value is
  // dropped) or this sender was used already.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) {
      return false;
    }
    typename detail::OneshotState<T>::WaiterPtr waiter;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_gone) {
        return false;
      }
      if (state->waiter) {
        waiter = std::move(state->waiter);
      } else {
        state->value.emplace(std::move(value));
        return true;
      }
    }
    waiter->complete({}, RecvResult<T>(std::move(value)));
    return true;
  }

  // True when the receiver is gone, so a send would be dropped.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) {
      return;
    }
    typename detail::OneshotState<T>::WaiterPtr waiter;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      waiter = std::move(state->waiter);
    }
    if (waiter) {
      waiter->complete({}, std::unexpected(RecvError::closed));
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving half of a one-shot channel. After the value has been taken,
// further receives yield RecvError::closed. One receive at a time.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

 private:
  template <class Token>
  auto async_receive_with_timer(boost::asio::steady_timer* timer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, RecvResult<T>)>(
        [this, timer](auto handler) { initiate(std::move(handler), timer); }, token);
  }

 public:
  template <class Token>
  auto async_receive(Token&& token) {
    return async_receive_with_timer(nullptr, std::forward<Token>(token));
  }

  // The value, or RecvError::closed when the sender was dropped unsent.
  boost::asio::awaitable<RecvResult<T>> receive() { return async_receive(boost::asio::use_awaitable); }

  // The value if it has come already, taken at once; nothing otherwise
  // (also once it was taken, or when the sender was dropped unsent). Spares
  // a wait that would end at once a trip through the scheduler.
  std::optional<T> try_receive() {
    if (!state_) {
      return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

  // As receive(), or RecvError::timed_out once `timeout` has passed first.
  boost::asio::awaitable<RecvResult<T>> receive_for(std::chrono::steady_clock::duration timeout) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto result = co_await async_receive_with_timer(&timer, boost::asio::use_awaitable);
    timer.cancel();
    co_return result;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  template <class Handler>
  void initiate(Handler handler, boost::asio::steady_timer* timer) {
    auto state = state_;
    if (!state) {
      auto waiter = detail::make_waiter<RecvResult<T>>(0, std::move(handler));
      waiter->complete({}, std::unexpected(RecvError::closed));
      return;
    }
    std::unique_lock lock(state->mutex);
    auto waiter = detail::make_waiter<RecvResult<T>>(state->next_id++, std::move(handler));
    if (state->value || state->sender_done) {
      RecvResult<T> result = std::unexpected(RecvError::closed);
      if (state->value) {
        result = RecvResult<T>(std::move(*state->value));
        state->value.reset();
      }
      lock.unlock();
      waiter->complete({}, std::move(result));
      return;
    }
    const auto id = waiter->id();
    std::weak_ptr<detail::OneshotState<T>> weak = state;
    waiter->on_cancel([weak, id] {
      if (auto s = weak.lock()) {
        s->finish(id, std::unexpected(RecvError::closed), boost::asio::error::operation_aborted);
      }
    });
    // Before the waiter is published: once it is, the value may resume the
    // caller on another thread, which cancels and destroys the timer.
    if (timer != nullptr) {
      timer->async_wait([weak, id](boost::system::error_code ec) {
        if (ec) {
          return;
        }
        if (auto s = weak.lock()) {
          s->finish(id, std::unexpected(RecvError::timed_out));
        }
      });
    }
    state->waiter = std::move(waiter);
    lock.unlock();
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) {
      return;
    }
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    state->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quillbay
