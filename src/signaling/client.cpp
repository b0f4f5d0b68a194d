// The signaling session over Boost.Beast; the one Beast translation unit of
// this module.
#include "signaling/client.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/tls.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "signaling/pong_watch.hpp"
#include "text/quantities.hpp"

namespace quillbay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WebSocket = websocket::stream<PongWatch<TlsStream>>;

// The stream with the TLS context that it was made with.
struct Connection {
  Connection(const Strand& strand, std::shared_ptr<asio::ssl::context> context)
      : tls(std::move(context)), ws(strand, *tls) {}
  std::shared_ptr<asio::ssl::context> tls;
  WebSocket ws;
};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the session's own loop waits for: frames from the reader, items from
// the outbound queue, and the registration deadline.
struct TextFrame {
  std::string text;
};
struct DeadlinePassed {};
struct QueueItem {
  OutgoingSignalingMessage message;
};
struct QueueClosed {};

using SessionEvent = std::variant<TextFrame, CloseReceived, ReadFailed, HeartbeatFailed, StreamEnded, DeadlinePassed,
                                  QueueItem, QueueClosed>;
using EventSender = UnboundedSender<SessionEvent>;
using EventReceiver = UnboundedReceiver<SessionEvent>;

bool ends_reading(const SessionEvent& event) {
  return std::holds_alternative<CloseReceived>(event) || std::holds_alternative<ReadFailed>(event) ||
         std::holds_alternative<HeartbeatFailed>(event) || std::holds_alternative<StreamEnded>(event);
}

// Reads one frame at a time and hands each text frame to the session, then
// waits until the session has handled it. Binary frames are skipped; Beast
// answers pings while it reads, and a pong that could not be written ends
// the read.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> connection, EventSender events,
                                  UnboundedReceiver<bool> handled) {
  WebSocket* ws = &connection->ws;
  for (;;) {
    // A buffer that may not grow past the limit fails the read without a
    // Close frame of ours, as every other end of the session does.
    beast::flat_buffer buffer(max_signaling_frame);
    auto [error, size] = co_await ws->async_read(buffer, use_tuple);
    (void)size;
    if (error == websocket::error::buffer_overflow) {
      events.send(ReadFailed{std::string(signaling_frame_too_large)});
      co_return;
    }
    if (error) {
      std::visit([&](auto ending) { events.send(std::move(ending)); }, read_ending(error, *ws));
      co_return;
    }
    if (!ws->got_text()) {
      continue;
    }
    if (!events.send(TextFrame{beast::buffers_to_string(buffer.data())})) {
      co_return;
    }
    if (!(co_await handled.receive())) {
      co_return;
    }
  }
}

// Moves the outbound queue's items into the session's events, in order.
asio::awaitable<void> forward_queue(std::shared_ptr<OutboundReceiver> queue, EventSender events) {
  for (;;) {
    auto [error, item] = co_await queue->async_receive(use_tuple);
    if (error) {
      co_return;
    }
    if (!item) {
      events.send(QueueClosed{});
      co_return;
    }
    if (!events.send(QueueItem{std::move(*item)})) {
      co_return;
    }
  }
}

asio::awaitable<void> signal_deadline(std::shared_ptr<asio::steady_timer> timer, EventSender events) {
  auto [error] = co_await timer->async_wait(use_tuple);
  if (!error) {
    events.send(DeadlinePassed{});
  }
}

// Connects the WebSocket over TLS; fails with the client's description.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Strand& strand, const std::string& endpoint,
                                                             const std::string& extra_roots) {
  auto url = parse_url(endpoint);
  if (!url) {
    co_return failure(url.error());
  }
  if (url->scheme != "wss") {
    co_return failure("the address " + endpoint + " is not a wss address");
  }
  auto tls = create_tls_client_context(extra_roots);
  if (!tls) {
    co_return failure(tls.error());
  }
  auto connection = std::make_shared<Connection>(strand, std::move(*tls));
  WebSocket* ws = &connection->ws;
  const std::string where = url->host + ":" + url->port;
  TlsStream& tls_stream = ws->next_layer().next_layer();
  if (auto connected =
          co_await connect_tls(tls_stream, beast::get_lowest_layer(*ws).socket(), url->host, url->port, where);
      !connected) {
    co_return failure(std::move(connected.error()));
  }
  auto [ws_error] = co_await ws->async_handshake(url->host_header(), url->target, use_tuple);
  if (ws_error) {
    co_return failure("WebSocket handshake with " + where + " failed: " + ws_error.message());
  }
  ws->text(true);
  // The frame limit is the read buffer's (read_frames). Beast's own limit
  // would answer a larger frame with a Close frame and a TLS shutdown, and
  // the read would end with what the shutdown met instead of the limit.
  ws->read_message_max(0);
  co_return connection;
}

// Everything the session started; stopping it ends the reader, the queue's
// forwarder and the deadline, and drops the connection.
struct SessionParts {
  std::shared_ptr<Connection> connection;
  EventReceiver events;
  EventSender events_sender;
  UnboundedSender<bool> handled;
  std::shared_ptr<asio::steady_timer> deadline;
  std::shared_ptr<asio::cancellation_signal> stop_forwarding;
  std::shared_ptr<OutboundReceiver> queue;

  void stop() {
    if (queue) {
      queue->close();
    }
    if (stop_forwarding) {
      stop_forwarding->emit(asio::cancellation_type::terminal);
    }
    if (deadline) {
      deadline->cancel();
    }
    handled = UnboundedSender<bool>();
    boost::system::error_code ignored;
    beast::get_lowest_layer(connection->ws).socket().close(ignored);
  }
};

// The task that runs alongside one session, on the session's strand: started
// with it, cancelled when this goes with the session's frame.
class AlongsideTask {
 public:
  AlongsideTask(const Strand& strand, const SessionTask& task) {
    if (!task) {
      return;
    }
    stop_ = std::make_shared<asio::cancellation_signal>();
    // Given as the function, which co_spawn keeps until the task ends.
    asio::co_spawn(strand, task, asio::bind_cancellation_slot(stop_->slot(), [keep = stop_](std::exception_ptr) {}));
  }
  ~AlongsideTask() {
    if (stop_) {
      stop_->emit(asio::cancellation_type::terminal);
    }
  }
  AlongsideTask(const AlongsideTask&) = delete;
  AlongsideTask& operator=(const AlongsideTask&) = delete;

 private:
  std::shared_ptr<asio::cancellation_signal> stop_;
};

class Session {
 public:
  Session(SignalingSessionInputs inputs, asio::any_io_executor task_executor)
      : in_(std::move(inputs)), task_executor_(std::move(task_executor)) {}

  asio::awaitable<SignalingSessionOutcome> run(Strand strand) {
    const AlongsideTask alongside(strand, in_.alongside_session);
    auto connection = co_await connect(strand, in_.endpoint, in_.extra_root_certificates);
    if (!connection) {
      co_return SignalingSessionOutcome::failed("Could not connect to the Quillbay signaling server: " +
                                                connection.error());
    }
    parts_.connection = std::move(*connection);
    auto outcome = co_await registered_session(strand);
    parts_.stop();
    co_return outcome;
  }

 private:
  asio::awaitable<SignalingSessionOutcome> registered_session(const Strand& strand) {
    auto registration = build_registration_message(in_.device_id, in_.credentials->signing_key);
    if (!registration) {
      co_return SignalingSessionOutcome::failed(registration.error());
    }
    auto text = serialize_registration_message(*registration);
    if (!text) {
      co_return SignalingSessionOutcome::failed("Could not serialize the signaling registration message: " +
                                                text.error());
    }
    auto [write_error, written] = co_await parts_.connection->ws.async_write(asio::buffer(*text), use_tuple);
    (void)written;
    if (write_error) {
      co_return SignalingSessionOutcome::failed("Could not send the signaling registration message: " +
                                                write_error.message());
    }

    auto [events_sender, events] = make_unbounded_queue<SessionEvent>();
    parts_.events = std::move(events);
    parts_.events_sender = events_sender;
    auto [handled_sender, handled] = make_unbounded_queue<bool>();
    parts_.handled = std::move(handled_sender);
    parts_.deadline = std::make_shared<asio::steady_timer>(strand, in_.registration_timeout);
    asio::co_spawn(strand, signal_deadline(parts_.deadline, events_sender), asio::detached);
    asio::co_spawn(strand, read_frames(parts_.connection, events_sender, std::move(handled)), asio::detached);

    if (auto ended = co_await await_registration()) {
      co_return std::move(*ended);
    }
    parts_.deadline->cancel();
    in_.registration_completed->store(true);
    if (auto set = set_signaling_state(*in_.connection_state, in_.event_sender, SignalingState::connected); !set) {
      log::signaling.error(set.error());
    }

    parts_.queue = std::make_shared<OutboundReceiver>(std::move(in_.receiver));
    parts_.stop_forwarding = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, forward_queue(parts_.queue, events_sender),
                   asio::bind_cancellation_slot(parts_.stop_forwarding->slot(),
                                                [keep = parts_.stop_forwarding](std::exception_ptr) {}));
    co_return co_await relay();
  }

  asio::awaitable<SessionEvent> next_event() {
    auto event = co_await parts_.events.receive();
    // The session holds a sender of its own events, so the queue never runs dry.
    co_return std::move(*event);
  }

  void resume_reading() { parts_.handled.send(true); }

  static SignalingSessionOutcome heartbeat_failed(const HeartbeatFailed& failure) {
    return SignalingSessionOutcome::failed("Could not respond to the signaling server heartbeat: " + failure.message);
  }

  // Nothing while registered; otherwise how the session ends.
  asio::awaitable<std::optional<SignalingSessionOutcome>> await_registration() {
    using Message = SignalingServerMessage;
    for (;;) {
      SessionEvent event = co_await next_event();
      if (auto* frame = std::get_if<TextFrame>(&event)) {
        auto message = deserialize_signaling_server_message(frame->text);
        if (!message) {
          co_return SignalingSessionOutcome::failed("The signaling server returned an invalid message: " +
                                                    message.error());
        }
        if (std::holds_alternative<Message::Registered>(message->value)) {
          resume_reading();
          co_return std::nullopt;
        }
        if (auto* error = std::get_if<Message::Error>(&message->value)) {
          co_return SignalingSessionOutcome::failed(format_registration_failure(error->message));
        }
        if (std::holds_alternative<Message::Offer>(message->value) ||
            std::holds_alternative<Message::Answer>(message->value) ||
            std::holds_alternative<Message::Candidate>(message->value)) {
          co_return SignalingSessionOutcome::failed(
              "The signaling server sent a relay message before registration completed.");
        }
        resume_reading();
      } else if (auto* close = std::get_if<CloseReceived>(&event)) {
        co_return describe_signaling_close(close->close, "before registration");
      } else if (auto* read = std::get_if<ReadFailed>(&event)) {
        co_return SignalingSessionOutcome::failed("Could not receive a signaling server response: " + read->message);
      } else if (auto* heartbeat = std::get_if<HeartbeatFailed>(&event)) {
        co_return heartbeat_failed(*heartbeat);
      } else if (std::holds_alternative<StreamEnded>(event)) {
        co_return SignalingSessionOutcome::failed("The signaling connection ended before registration.");
      } else if (std::holds_alternative<DeadlinePassed>(event)) {
        co_return SignalingSessionOutcome::failed(registration_deadline_message(in_.registration_timeout));
      }
    }
  }

  asio::awaitable<SignalingSessionOutcome> relay() {
    for (;;) {
      SessionEvent event = co_await next_event();
      if (auto* item = std::get_if<QueueItem>(&event)) {
        auto text = serialize_outgoing_signaling_message(item->message);
        if (!text) {
          co_return SignalingSessionOutcome::failed("Could not serialize an outgoing signaling message: " +
                                                    text.error());
        }
        auto [error, written] = co_await parts_.connection->ws.async_write(asio::buffer(*text), use_tuple);
        (void)written;
        if (error) {
          co_return co_await after_failed_send("Could not send an outgoing signaling message: " + error.message());
        }
      } else if (std::holds_alternative<QueueClosed>(event)) {
        co_return SignalingSessionOutcome::failed("The signaling outbound channel was closed.");
      } else if (auto* frame = std::get_if<TextFrame>(&event)) {
        if (auto ended = handle_signaling_message(frame->text, *in_.online_devices, in_.event_sender, in_.manager,
                                                  in_.relay_sender, task_executor_)) {
          co_return SignalingSessionOutcome::failed(std::move(*ended));
        }
        resume_reading();
      } else if (auto* close = std::get_if<CloseReceived>(&event)) {
        co_return describe_signaling_close(close->close, "after registration");
      } else if (auto* read = std::get_if<ReadFailed>(&event)) {
        co_return SignalingSessionOutcome::failed("The signaling connection failed: " + read->message);
      } else if (auto* heartbeat = std::get_if<HeartbeatFailed>(&event)) {
        co_return heartbeat_failed(*heartbeat);
      } else if (std::holds_alternative<StreamEnded>(event)) {
        co_return SignalingSessionOutcome::failed("The signaling connection ended unexpectedly.");
      }
    }
  }

  // A send fails when the server has just closed the connection; the reader
  // then reports the close, and a revocation must not be lost behind the
  // send's failure. Waits briefly for the reader's last word.
  asio::awaitable<SignalingSessionOutcome> after_failed_send(std::string message) {
    auto guard = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(2));
    asio::co_spawn(co_await asio::this_coro::executor, signal_deadline(guard, parts_.events_sender), asio::detached);
    for (;;) {
      SessionEvent event = co_await next_event();
      if (auto* close = std::get_if<CloseReceived>(&event)) {
        guard->cancel();
        co_return describe_signaling_close(close->close, "after registration");
      }
      if (ends_reading(event) || std::holds_alternative<DeadlinePassed>(event)) {
        guard->cancel();
        co_return SignalingSessionOutcome::failed(std::move(message));
      }
      if (std::holds_alternative<TextFrame>(event)) {
        resume_reading();
      }
    }
  }

  SignalingSessionInputs in_;
  asio::any_io_executor task_executor_;
  SessionParts parts_;
};

}  // namespace

std::string registration_deadline_message(std::chrono::milliseconds deadline) {
  return "The signaling server did not complete registration within " + text::seconds_text(deadline) + ".";
}

asio::awaitable<SignalingSessionOutcome> run_signaling_session(SignalingSessionInputs inputs,
                                                               asio::any_io_executor task_executor) {
  Strand strand = asio::make_strand(task_executor);
  Session session(std::move(inputs), task_executor);
  co_return co_await asio::co_spawn(strand, session.run(strand), asio::use_awaitable);
}

}  // namespace quillbay
