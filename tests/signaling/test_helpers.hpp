/*
 * Collects, without blocking, every value a receiver already holds. Each round starts one receive
 * on a fresh io_context and runs only the handlers that are ready. It then either keeps the value
 * or cancels the receive and stops. The two wrappers bind this to outgoing signaling messages and
 * published events.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "events/bus.hpp"
#include "runtime/unbounded_queue.hpp"
#include "signaling/relay.hpp"

namespace quillbay::testing {

// Takes what `receiver` holds right now without waiting.
template <class Receiver, class Value>
std::vector<Value> drain_now(Receiver& receiver) {
  std::vector<Value> values;
  for (;;) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::optional<Value> got;
    receiver.async_receive(boost::asio::bind_cancellation_slot(
        cancel.slot(), boost::asio::bind_executor(io, [&](boost::system::error_code error, auto result) {
          if (error) {
            return;
          }
          // A result with has_value counts only when it holds a value; a variant result counts
          // only when it holds alternative 0, so any other alternative or an error ends the drain.
          if constexpr (requires { result.has_value(); }) {
            if (result.has_value()) {
              got = std::move(*result);
            }
          } else if (result.index() == 0) {
            got = std::get<0>(std::move(result));
          }
        })));
    io.poll();
    if (!got) {
      // Cancel the still-pending receive and poll once more, so its handler runs while io, cancel
      // and got still exist.
      cancel.emit(boost::asio::cancellation_type::terminal);
      io.poll();
      return values;
    }
    values.push_back(std::move(*got));
  }
}

inline std::vector<OutgoingSignalingMessage> queued(OutboundReceiver& receiver) {
  return drain_now<OutboundReceiver, OutgoingSignalingMessage>(receiver);
}

inline std::vector<ApplicationEvent> published(EventReceiver& receiver) {
  return drain_now<EventReceiver, ApplicationEvent>(receiver);
}

}  // namespace quillbay::testing
