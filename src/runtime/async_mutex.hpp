#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/waiter.hpp"

namespace quillbay {

// A mutex for coroutines: lock() suspends the task instead of blocking the
// thread. Waiters get the lock in the order in which they asked for it; an
// unlock hands it straight to the first waiter. The mutex must outlive its
// guards and waiters. lock() supports per-operation cancellation.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_ != nullptr) {
        std::exchange(mutex_, nullptr)->release();
      }
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [this](auto handler) { initiate_lock(std::move(handler)); }, token);
  }

  boost::asio::awaitable<Guard> lock() { return async_lock(boost::asio::use_awaitable); }

  // How many tasks wait for the lock.
  std::size_t waiting() {
    std::lock_guard lock(state_);
    return waiters_.size();
  }

  // Takes the lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_);
    if (locked_) {
      return std::nullopt;
    }
    locked_ = true;
    return Guard(this);
  }

 private:
  using WaiterPtr = std::unique_ptr<detail::Waiter<Guard>>;

  template <class Handler>
  void initiate_lock(Handler handler) {
    std::unique_lock lock(state_);
    auto waiter = detail::make_waiter<Guard>(next_id_++, std::move(handler));
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      waiter->complete({}, Guard(this));
      return;
    }
    const auto id = waiter->id();
    waiter->on_cancel([this, id] { cancel(id); });
    waiters_.push_back(std::move(waiter));
  }

  void cancel(std::uint64_t id) {
    WaiterPtr waiter;
    {
      std::lock_guard lock(state_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if ((*it)->id() == id) {
          waiter = std::move(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (waiter) {
      waiter->complete(boost::asio::error::operation_aborted, Guard());
    }
  }

  void release() {
    WaiterPtr next;
    {
      std::lock_guard lock(state_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->complete({}, Guard(this));
  }

  std::mutex state_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::list<WaiterPtr> waiters_;
};

}  // namespace quillbay
