/*
 * Implements an in-memory DataChannel pair. Both ends share one MemoryLink, holding a mutex, a
 * closed flag and two MemorySide records; each side's inbox holds the messages sent to that side.
 * For each side, make_memory_channel_pair spawns a delivery coroutine. It pops one message at a
 * time, wakes one blocked sender, awaits the message handler, and runs the close handler once the
 * link is closed and the inbox is empty. A sender appends to the peer's inbox while it is below
 * capacity and otherwise parks a waiter in the peer's send_waiters. Waiters are always completed
 * after the mutex is released.
 */
#include "support/memory_data_channel.hpp"

#include <array>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/waiter.hpp"

namespace quillbay {
namespace detail {

using Wakeup = std::unique_ptr<Waiter<bool>>;

// One record per end, indexed 0 and 1; an end's peer is always the other index.
struct MemorySide {
  std::deque<DataChannelMessage> inbox;
  Wakeup delivery_waiter;          // the delivery loop, waiting for a message
  // Parked here because this side's inbox was full; each message taken out wakes the oldest one.
  std::list<Wakeup> send_waiters;  // senders to this side, waiting for room
  DataChannel::OpenHandler open_handler;
  DataChannel::MessageHandler message_handler;
  DataChannel::CloseHandler close_handler;
  DataChannel::ErrorHandler error_handler;
  // Set once the close handler has been taken, so on_close afterwards stores nothing.
  bool close_delivered = false;
  bool released = false;  // its MemoryDataChannel is gone
  bool stopped = false;   // takes nothing in while the pair is open

  // With a failure and no count, every send fails; with a count n, n more sends go through first.
  std::optional<std::string> send_failure;
  std::optional<std::size_t> sends_before_failure;
  std::size_t text_sent = 0;
  std::size_t binary_sent = 0;
};

struct MemoryLink {
  boost::asio::any_io_executor executor;
  // Per direction; the factory raises 0 to 1.
  std::size_t capacity = 64;
  std::string label;

  mutable std::mutex mutex;
  bool closed = false;
  std::array<MemorySide, 2> sides;

  // Suspends until `ready` (checked under the lock) holds; `slot` chooses
  // where the wake-up is kept.
  template <class Ready, class Slot>
  boost::asio::awaitable<void> wait_until(Ready ready, Slot slot) {
    // Checking `ready` and parking the waiter under the same lock means a wake between the check
    // and the park cannot be missed.
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code, bool)>(
        [this, ready, slot](auto handler) mutable {
          auto waiter = make_waiter<bool>(0, std::move(handler));
          std::unique_lock lock(mutex);
          if (ready()) {
            // The lock is released before completing, so the resumed coroutine never runs with the
            // mutex held.
            lock.unlock();
            waiter->complete({}, true);
            return;
          }
          slot(std::move(waiter));
        },
        boost::asio::use_awaitable);
  }

  // A null waiter means nobody was parked, and nothing happens.
  static void wake(Wakeup waiter) {
    if (waiter) {
      waiter->complete({}, true);
    }
  }

  // Takes every waiter out so that it can be woken with no lock held.
  std::vector<Wakeup> take_all_waiters() {
    std::vector<Wakeup> out;
    for (auto& side : sides) {
      if (side.delivery_waiter) {
        out.push_back(std::move(side.delivery_waiter));
      }
      for (auto& w : side.send_waiters) {
        out.push_back(std::move(w));
      }
      // The moved-from entries are null, so the list is emptied.
      side.send_waiters.clear();
    }
    return out;
  }

  void close_link() {
    std::vector<Wakeup> waiters;
    {
      std::lock_guard lock(mutex);
      // Makes closing idempotent: close() from either end and the last destructor may all reach
      // this point.
      if (closed) {
        return;
      }
      closed = true;
      waiters = take_all_waiters();
    }
    // Every parked loop and sender resumes and finds the link closed: senders fail, and delivery
    // loops drain and close.
    for (auto& w : waiters) {
      wake(std::move(w));
    }
  }

  // Static, so that the coroutine owns the link from the moment it is made:
  // it may first run after both ends are gone.
  static boost::asio::awaitable<void> deliver(std::shared_ptr<MemoryLink> self, int side_index) {
    // `self` lives in the coroutine frame, keeping the link alive until the loop returns.
    co_await self->run_deliveries(side_index);
  }

  boost::asio::awaitable<void> run_deliveries(int side_index) {
    MemorySide& side = sides[side_index];
    for (;;) {
      std::optional<DataChannelMessage> message;
      DataChannel::MessageHandler handler;
      Wakeup room;
      bool deliver_close = false;
      {
        std::lock_guard lock(mutex);
        // A stopped side takes nothing while the link is open; after close, its queued messages
        // are still delivered before the close handler runs.
        if (!side.inbox.empty() && (!side.stopped || closed)) {
          message.emplace(std::move(side.inbox.front()));
          side.inbox.pop_front();
          handler = side.message_handler;
          // One message out frees one slot, so only the oldest waiting sender is woken.
          if (!side.send_waiters.empty()) {
            room = std::move(side.send_waiters.front());
            side.send_waiters.pop_front();
          }
        } else if (closed && side.inbox.empty()) {
          deliver_close = true;
        }
      }
      wake(std::move(room));
      if (message) {
        // With no handler installed, the message is dropped.
        if (handler) {
          // Awaiting the handler is what holds back the next delivery until this one's run ends.
          co_await handler(std::move(*message));
        }
        continue;
      }
      if (deliver_close) {
        DataChannel::CloseHandler on_close;
        {
          std::lock_guard lock(mutex);
          side.close_delivered = true;
          // Moved out, so the close handler runs at most once.
          on_close = std::move(side.close_handler);
          // Handlers may hold references to the channel; let them go.
          side.open_handler = nullptr;
          side.message_handler = nullptr;
          side.error_handler = nullptr;
        }
        if (on_close) {
          co_await on_close();
        }
        // Ending the loop lets go of this coroutine's share of the link.
        co_return;
      }
      // Parks as delivery_waiter; a send, resume() or close wakes it. A stopped side with messages
      // stays parked until closed or resumed.
      co_await wait_until([&side, this] { return (!side.inbox.empty() && !side.stopped) || closed; },
                          [&side](Wakeup w) { side.delivery_waiter = std::move(w); });
    }
  }
};

}  // namespace detail

MemoryDataChannel::MemoryDataChannel(std::shared_ptr<detail::MemoryLink> link, int side)
    : link_(std::move(link)), side_(side) {}

// One end going away leaves the pair open; only when both are released does the link close, which
// lets both delivery loops finish.
MemoryDataChannel::~MemoryDataChannel() {
  bool both_gone = false;
  {
    std::lock_guard lock(link_->mutex);
    link_->sides[side_].released = true;
    both_gone = link_->sides[0].released && link_->sides[1].released;
  }
  if (both_gone) {
    link_->close_link();
  }
}

std::string MemoryDataChannel::label() const { return link_->label; }

bool MemoryDataChannel::is_open() const {
  std::lock_guard lock(link_->mutex);
  return !link_->closed;
}

// Silent only while open and while the other end is stopped.
bool MemoryDataChannel::peer_silent() const {
  std::lock_guard lock(link_->mutex);
  return !link_->closed && link_->sides[1 - side_].stopped;
}

bool MemoryDataChannel::delivered() const {
  std::lock_guard lock(link_->mutex);
  // A stopped peer keeps what it was sent queued, so this stays false until it resumes.
  return link_->sides[1 - side_].inbox.empty();
}

void MemoryDataChannel::stop() {
  std::lock_guard lock(link_->mutex);
  // Only a flag; the delivery loop sees it the next time it takes the lock.
  link_->sides[side_].stopped = true;
}

// Wakes the delivery loop, which may be parked on a non-empty inbox it was not allowed to take.
void MemoryDataChannel::resume() {
  detail::Wakeup delivery;
  {
    std::lock_guard lock(link_->mutex);
    link_->sides[side_].stopped = false;
    delivery = std::move(link_->sides[side_].delivery_waiter);
  }
  detail::MemoryLink::wake(std::move(delivery));
}

boost::asio::awaitable<VoidResult> MemoryDataChannel::send_text(std::string text) {
  DataChannelMessage message;
  message.is_string = true;
  message.data.assign(text.begin(), text.end());
  co_return co_await send(std::move(message));
}

boost::asio::awaitable<VoidResult> MemoryDataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  DataChannelMessage message;
  message.is_string = false;
  message.data.assign(bytes.begin(), bytes.end());
  co_return co_await send(std::move(message));
}

boost::asio::awaitable<VoidResult> MemoryDataChannel::send(DataChannelMessage message) {
  // A local copy of the pointer keeps the link alive across the suspension, even if this end is
  // destroyed meanwhile.
  auto link = link_;
  detail::MemorySide& self = link->sides[side_];
  detail::MemorySide& peer = link->sides[1 - side_];
  for (;;) {
    detail::Wakeup delivery;
    bool queued = false;
    {
      std::lock_guard lock(link->mutex);
      if (link->closed) {
        co_return failure(memory_channel_closed);
      }
      // Checked before capacity; a failed send neither queues nor counts. For example,
      // fail_sends_after(2, e): the count goes 2, 1, 0, so the third send fails, and every later
      // one fails until cleared.
      if (self.send_failure && (!self.sends_before_failure || *self.sends_before_failure == 0)) {
        co_return failure(*self.send_failure);
      }
      // Only a queued message lowers the countdown, never a send still waiting for room.
      if (peer.inbox.size() < link->capacity) {
        if (self.sends_before_failure) {
          --*self.sends_before_failure;
        }
        (message.is_string ? self.text_sent : self.binary_sent) += 1;
        peer.inbox.push_back(std::move(message));
        // Wakes the peer's delivery loop if it is parked on an empty inbox.
        delivery = std::move(peer.delivery_waiter);
        queued = true;
      }
    }
    if (queued) {
      detail::MemoryLink::wake(std::move(delivery));
      co_return VoidResult{};
    }
    // After waking, everything is checked again: another sender may have taken the slot, or the
    // link may have closed.
    co_await link->wait_until([&] { return link->closed || peer.inbox.size() < link->capacity; },
                              [&peer](detail::Wakeup w) { peer.send_waiters.push_back(std::move(w)); });
  }
}

boost::asio::awaitable<VoidResult> MemoryDataChannel::close() {
  // Closes both directions; the close handlers run later from the delivery loops.
  link_->close_link();
  co_return VoidResult{};
}

// A closed pair drops the handler unrun; otherwise each call spawns one run on the executor, so
// the handler never runs inside on_open.
void MemoryDataChannel::on_open(OpenHandler handler) {
  bool open = false;
  {
    std::lock_guard lock(link_->mutex);
    open = !link_->closed;
    if (!open) {
      return;
    }
  }
  // The pair is open from the start, so the handler sees the open event once.
  boost::asio::co_spawn(
      link_->executor, [handler = std::move(handler)]() -> boost::asio::awaitable<void> { co_await handler(); },
      boost::asio::detached);
}

void MemoryDataChannel::on_message(MessageHandler handler) {
  std::lock_guard lock(link_->mutex);
  // Replaces the earlier handler; the delivery loop copies it for each message it takes out.
  link_->sides[side_].message_handler = std::move(handler);
}

void MemoryDataChannel::on_close(CloseHandler handler) {
  std::lock_guard lock(link_->mutex);
  // Once the close has been delivered, a new handler is discarded without running.
  if (!link_->sides[side_].close_delivered) {
    link_->sides[side_].close_handler = std::move(handler);
  }
}

void MemoryDataChannel::on_error(ErrorHandler handler) {
  std::lock_guard lock(link_->mutex);
  link_->sides[side_].error_handler = std::move(handler);
}

void MemoryDataChannel::fail_sends(std::string error) {
  std::lock_guard lock(link_->mutex);
  link_->sides[side_].send_failure = std::move(error);
  // Clearing the count makes every send fail.
  link_->sides[side_].sends_before_failure.reset();
}

void MemoryDataChannel::fail_sends_after(std::size_t successful, std::string error) {
  std::lock_guard lock(link_->mutex);
  link_->sides[side_].send_failure = std::move(error);
  // With `successful` at 0, the very next send fails.
  link_->sides[side_].sends_before_failure = successful;
}

void MemoryDataChannel::clear_send_failure() {
  std::lock_guard lock(link_->mutex);
  link_->sides[side_].send_failure.reset();
  link_->sides[side_].sends_before_failure.reset();
}

std::pair<std::size_t, std::size_t> MemoryDataChannel::sent_counts() const {
  std::lock_guard lock(link_->mutex);
  return {link_->sides[side_].text_sent, link_->sides[side_].binary_sent};
}

MemoryChannelPair make_memory_channel_pair(const boost::asio::any_io_executor& executor, std::size_t capacity,
                                           std::string label) {
  auto link = std::make_shared<detail::MemoryLink>();
  link->executor = executor;
  // A capacity of 0 would block every send forever, so it becomes 1.
  link->capacity = capacity == 0 ? 1 : capacity;
  link->label = std::move(label);
  for (int side = 0; side < 2; ++side) {
    // The loops are spawned before either end exists and hold the link themselves, so they do not
    // depend on the ends.
    boost::asio::co_spawn(executor, detail::MemoryLink::deliver(link, side), boost::asio::detached);
  }
  return {std::make_shared<MemoryDataChannel>(link, 0), std::make_shared<MemoryDataChannel>(link, 1)};
}

}  // namespace quillbay
