#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "events/bus.hpp"

namespace quillbay::testing {

// Every event of one bus, in order. Its reader runs on a loop and thread of
// its own, where the destructor's cancellation is emitted too: a
// cancellation signal must not be emitted while the operation it cancels
// resumes on another thread.
class EventRecorder {
 public:
  explicit EventRecorder(const EventBus& bus) {
    auto receiver = std::make_shared<EventReceiver>(bus.subscribe());
    boost::asio::co_spawn(
        io_,
        [this, receiver]() -> boost::asio::awaitable<void> {
          for (;;) {
            BroadcastResult<ApplicationEvent> next;
            try {
              next = co_await receiver->receive();
            } catch (...) {
              break;  // cancelled
            }
            if (auto* event = std::get_if<ApplicationEvent>(&next)) {
              std::lock_guard lock(mutex_);
              events_.push_back(*event);
            } else if (std::holds_alternative<BroadcastClosed>(next)) {
              break;
            }
          }
        },
        boost::asio::bind_cancellation_slot(signal_.slot(), boost::asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }

  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  ~EventRecorder() {
    boost::asio::post(io_, [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
    thread_.join();
  }

  std::vector<ApplicationEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The file-transfer events so far, in order.
  std::vector<FileTransferEvent> file_transfer_events() const {
    std::vector<FileTransferEvent> out;
    for (const auto& event : events()) {
      if (auto* transfer = std::get_if<FileTransferEvent>(&event)) {
        out.push_back(*transfer);
      }
    }
    return out;
  }

  // The file-transfer events of one kind so far.
  template <class Event>
  std::vector<Event> transfer_events() const {
    std::vector<Event> out;
    for (const auto& transfer : file_transfer_events()) {
      if (auto* e = std::get_if<Event>(&transfer)) {
        out.push_back(*e);
      }
    }
    return out;
  }

  // The peer states published so far for `device_id`, in order.
  std::vector<PeerConnectionState> peer_states(const std::string& device_id) const {
    std::vector<PeerConnectionState> out;
    for (const auto& event : events()) {
      if (auto* changed = std::get_if<PeerConnectionStateChanged>(&event); changed && changed->device_id == device_id) {
        out.push_back(changed->state);
      }
    }
    return out;
  }

  bool saw_peer_state(const std::string& device_id, PeerConnectionState state) const {
    auto states = peer_states(device_id);
    return std::ranges::find(states, state) != states.end();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::cancellation_signal signal_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ApplicationEvent> events_;
};

}  // namespace quillbay::testing
