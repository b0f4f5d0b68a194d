#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/waiter.hpp"

namespace quillbay {

// The receiver fell behind and lost this many values; the next receive
// continues with the oldest value still held.
struct BroadcastLagged {
  std::uint64_t skipped = 0;
};

// Every sender is gone and the receiver has taken every value.
struct BroadcastClosed {};

template <class T>
using BroadcastResult = std::variant<T, BroadcastLagged, BroadcastClosed>;

namespace detail {

template <class T>
struct BroadcastState {
  using WaiterPtr = std::unique_ptr<Waiter<BroadcastResult<T>>>;

  struct Cursor {
    std::uint64_t next = 0;  // sequence number of the next value to receive
  };

  struct Pending {
    std::shared_ptr<Cursor> cursor;
    WaiterPtr waiter;
  };

  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // The next result for `cursor`, if there is one. Caller holds `mutex`.
  std::optional<BroadcastResult<T>> take(Cursor& cursor) {
    if (cursor.next < head) {
      const auto skipped = head - cursor.next;
      cursor.next = head;
      return BroadcastResult<T>(std::in_place_index<1>, BroadcastLagged{skipped});
    }
    if (cursor.next < head + values.size()) {
      BroadcastResult<T> result(std::in_place_index<0>, values[cursor.next - head]);
      ++cursor.next;
      return result;
    }
    if (senders == 0) {
      return BroadcastResult<T>(std::in_place_index<2>);
    }
    return std::nullopt;
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> values;    // the last `capacity` values
  std::uint64_t head = 0;  // sequence number of values.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_id = 0;
  std::list<Pending> pending;
};

}  // namespace detail

template <class T>
class BroadcastSender;

// One subscriber. It sees every value sent after it subscribed, in order.
// One receive at a time; receive() supports per-operation cancellation.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, BroadcastResult<T>)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

  boost::asio::awaitable<BroadcastResult<T>> receive() { return async_receive(boost::asio::use_awaitable); }

 private:
  friend class BroadcastSender<T>;
  using State = detail::BroadcastState<T>;

  BroadcastReceiver(std::shared_ptr<State> state, std::shared_ptr<typename State::Cursor> cursor)
      : state_(std::move(state)), cursor_(std::move(cursor)) {}

  template <class Handler>
  void initiate(Handler handler) {
    auto state = state_;
    if (!state) {
      detail::make_waiter<BroadcastResult<T>>(0, std::move(handler))
          ->complete({}, BroadcastResult<T>(std::in_place_index<2>));
      return;
    }
    std::unique_lock lock(state->mutex);
    auto waiter = detail::make_waiter<BroadcastResult<T>>(state->next_id++, std::move(handler));
    if (auto result = state->take(*cursor_)) {
      lock.unlock();
      waiter->complete({}, std::move(*result));
      return;
    }
    const auto id = waiter->id();
    std::weak_ptr<State> weak = state;
    waiter->on_cancel([weak, id] {
      auto s = weak.lock();
      if (!s) {
        return;
      }
      typename State::WaiterPtr taken;
      {
        std::lock_guard guard(s->mutex);
        for (auto it = s->pending.begin(); it != s->pending.end(); ++it) {
          if (it->waiter->id() == id) {
            taken = std::move(it->waiter);
            s->pending.erase(it);
            break;
          }
        }
      }
      if (taken) {
        taken->complete(boost::asio::error::operation_aborted, BroadcastResult<T>(std::in_place_index<2>));
      }
    });
    state->pending.push_back({cursor_, std::move(waiter)});
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) {
      return;
    }
    std::list<typename State::Pending> removed;
    std::lock_guard lock(state->mutex);
    --state->receivers;
    for (auto it = state->pending.begin(); it != state->pending.end();) {
      auto next = std::next(it);
      if (it->cursor == cursor_) {
        removed.splice(removed.end(), state->pending, it);
      }
      it = next;
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<typename State::Cursor> cursor_;
};

// A sending end of a broadcast channel that holds the last `capacity`
// values. Copies are further senders; the channel closes when every sender
// is gone. Sending never waits.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      BroadcastSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Sends to every current subscriber. With no subscriber the value is
  // dropped and the result is false.
  bool send(T value) const {
    if (!state_) {
      return false;
    }
    std::vector<std::pair<typename State::WaiterPtr, BroadcastResult<T>>> ready;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) {
        return false;
      }
      state_->values.push_back(std::move(value));
      if (state_->values.size() > state_->capacity) {
        state_->values.pop_front();
        ++state_->head;
      }
      for (auto& p : state_->pending) {
        ready.emplace_back(std::move(p.waiter), *state_->take(*p.cursor));
      }
      state_->pending.clear();
    }
    for (auto& [waiter, result] : ready) {
      waiter->complete({}, std::move(result));
    }
    return true;
  }

  // A new subscriber that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    auto cursor = std::make_shared<typename State::Cursor>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    cursor->next = state_->head + state_->values.size();
    return BroadcastReceiver<T>(state_, std::move(cursor));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  using State = detail::BroadcastState<T>;

  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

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
    std::list<typename State::Pending> closing;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) {
        closing.swap(state->pending);
      }
    }
    for (auto& p : closing) {
      p.waiter->complete({}, BroadcastResult<T>(std::in_place_index<2>));
    }
  }

  std::shared_ptr<State> state_;
};

// A broadcast channel holding up to `capacity` values per lagging
// subscriber; it starts with no subscriber.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace quillbay
