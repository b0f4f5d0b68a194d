/*
 * Wraps a webrtcbin data channel so that its signals, which arrive on webrtcbin's threads, become
 * queued events delivered in order by one coroutine on the executor. Each signal callback holds
 * only a weak reference and calls `push`, which drops a repeated open or close under `mutex_`;
 * `kick_locked` then starts `drain` if none is running. `drain` passes each event to the handler
 * installed at that moment. Messages wait for a message handler, while an open or close seen
 * before its handler is replayed when that handler is installed. Sends check the open state and
 * then wait on `room_` until the buffered amount is at most the high mark, or the channel closes.
 */
#include "platform/webrtc/gst_data_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/webrtc/gsignal.hpp"

namespace quillbay::webrtc_detail {

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(boost::asio::any_io_executor executor,
                                                     GstWebRTCDataChannel* channel) {
  // The constructor is private, so `make_shared` cannot be used; signals are connected only after
  // the `shared_ptr` exists, because `connect_signals` needs `shared_from_this`.
  std::shared_ptr<GstDataChannel> self(new GstDataChannel(std::move(executor), channel));
  self->connect_signals();
  // A channel the peer opened arrives open; its on-open never fires.
  GstWebRTCDataChannelState ready{};
  // Read after the signals are connected, so an open in between is seen here, via on-open, or
  // both; `push` drops the second one.
  g_object_get(channel, "ready-state", &ready, nullptr);
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    self->push({Kind::open, {}, {}});
  } else if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
    // A channel already closing or closed gets no close event; it is only marked, so that sends
    // fail and `wait_closed` returns.
    self->mark_closed();
  }
  return self;
}

GstDataChannel::GstDataChannel(boost::asio::any_io_executor executor, GstWebRTCDataChannel* channel)
    : executor_(std::move(executor)), channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  label_ = label != nullptr ? label : "";
  g_free(label);
  // Sets the level at which on-buffered-amount-low fires, which wakes senders waiting in
  // `wait_for_room`.
  g_object_set(channel_, "buffered-amount-low-threshold", guint64{kBufferedLowMark}, nullptr);
}

GstDataChannel::~GstDataChannel() {
  // No callback can be mid-call here: one that got past `lock_weak` would still hold this object.
  // Disconnecting frees each weak pointer through `connect_weak`'s destroy notify.
  for (gulong id : signal_ids_) {
    g_signal_handler_disconnect(channel_, id);
  }
  g_object_unref(channel_);
}

void GstDataChannel::connect_signals() {
  auto self = shared_from_this();
  signal_ids_ = {
      connect_weak(channel_, "on-open", G_CALLBACK(on_open_signal), self),
      connect_weak(channel_, "on-close", G_CALLBACK(on_close_signal), self),
      connect_weak(channel_, "on-error", G_CALLBACK(on_error_signal), self),
      connect_weak(channel_, "on-message-data", G_CALLBACK(on_data_signal), self),
      connect_weak(channel_, "on-message-string", G_CALLBACK(on_string_signal), self),
      connect_weak(channel_, "on-buffered-amount-low", G_CALLBACK(on_low_signal), self),
  };
}

// Open from the first pushed open until `mark_closed` runs.
bool GstDataChannel::is_open() const { return state_.load() == State::open; }

void GstDataChannel::on_open_signal(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = lock_weak<GstDataChannel>(data)) {
    self->push({Kind::open, {}, {}});
  }
}

void GstDataChannel::on_close_signal(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = lock_weak<GstDataChannel>(data)) {
    self->push({Kind::close, {}, {}});
  }
}

void GstDataChannel::on_error_signal(GstWebRTCDataChannel*, GError* error, gpointer data) {
  if (auto self = lock_weak<GstDataChannel>(data)) {
    // The message text is copied into the event; the `GError` stays with the signal's emitter.
    self->push({Kind::error, {}, error != nullptr ? error->message : "unknown data channel error"});
  }
}

void GstDataChannel::on_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  if (auto self = lock_weak<GstDataChannel>(data)) {
    DataChannelMessage message;
    if (bytes != nullptr) {
      gsize size = 0;
      // Copies the bytes so the event outlives the signal's `GBytes`; null bytes give an empty
      // binary message.
      const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
      message.data.assign(begin, begin + size);
    }
    self->push({Kind::message, std::move(message), {}});
  }
}

void GstDataChannel::on_string_signal(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  if (auto self = lock_weak<GstDataChannel>(data)) {
    DataChannelMessage message;
    message.is_string = true;
    if (text != nullptr) {
      std::string_view view(text);
      // Text is stored as its bytes with `is_string` set; null text gives an empty text message.
      message.data.assign(view.begin(), view.end());
    }
    self->push({Kind::message, std::move(message), {}});
  }
}

void GstDataChannel::on_low_signal(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = lock_weak<GstDataChannel>(data)) {
    // Only bumps the generation; each waiting sender reads the buffered amount again itself.
    self->room_.change_and_wake([&] { ++self->room_generation_; });
  }
}

// Runs for every close event, including repeats, and for a channel found closed in `wrap`. The
// state changes under `closed_mutex_` so `wait_closed` cannot miss the notify between its check
// and its wait.
void GstDataChannel::mark_closed() {
  {
    std::lock_guard lock(closed_mutex_);
    state_.store(State::closed);
  }
  closed_changed_.notify_all();
  room_.change_and_wake([&] { room_closed_ = true; });
}

void GstDataChannel::push(Event event) {
  // Done before the check for a repeat below, and outside `mutex_`, so senders and `wait_closed`
  // are released even by a repeated close.
  if (event.kind == Kind::close) {
    mark_closed();
  }
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case Kind::open:
      // At most one open is queued, and none once a close has been; e.g. an on-open arriving after
      // on-close is dropped.
      if (open_reported_ || close_reported_) {
        return;
      }
      open_reported_ = true;
      state_.store(State::open);
      break;
    case Kind::close:
      if (close_reported_) {
        return;
      }
      close_reported_ = true;
      break;
    case Kind::message:
    case Kind::error:
      break;
  }
  events_.push_back(std::move(event));
  kick_locked();
}

// A channel that never opened gets no close event, and one already closed does not get a second.
// `push` checks again, so a close racing with this one is still queued once.
void GstDataChannel::report_closed() {
  {
    std::lock_guard lock(mutex_);
    if (!open_reported_ || close_reported_) {
      return;
    }
  }
  push({Kind::close, {}, {}});
}

void GstDataChannel::kick_locked() {
  // At most one `drain` runs per channel; it clears `draining_` under `mutex_` as it stops, so a
  // later event starts a new one.
  if (draining_ || events_.empty()) {
    return;
  }
  draining_ = true;
  // `drain` holds a strong reference, so the channel lives until its queue has been handed out.
  spawn_detached(executor_, drain(shared_from_this()));
}

boost::asio::awaitable<void> GstDataChannel::drain(std::shared_ptr<GstDataChannel> self) {
  for (;;) {
    Event event;
    OpenHandler open;
    MessageHandler message;
    CloseHandler close;
    ErrorHandler error;
    {
      std::lock_guard lock(self->mutex_);
      // Stops with `draining_` cleared under the lock, so a `push` right after this sees it and
      // starts a new `drain`.
      if (self->events_.empty()) {
        self->draining_ = false;
        co_return;
      }
      Event& front = self->events_.front();
      switch (front.kind) {
        case Kind::message:
          // Held, in order, until a message handler is installed.
          if (!self->message_handler_) {
            self->draining_ = false;
            co_return;
          }
          message = self->message_handler_;
          break;
        case Kind::open:
          // Popped either way; with no handler, the flag makes a later `on_open` replay it.
          if (!self->open_handler_) {
            self->open_unseen_ = true;
          }
          open = self->open_handler_;
          break;
        case Kind::close:
          if (!self->close_handler_) {
            self->close_unseen_ = true;
          }
          close = self->close_handler_;
          break;
        // An error with no handler is dropped; `on_error` does not replay past errors.
        case Kind::error:
          error = self->error_handler_;
          break;
      }
      // Handlers are copied under the lock and called outside it, so a handler may install
      // handlers or cause pushes without deadlock.
      event = std::move(front);
      self->events_.pop_front();
    }
    // At most one of the copies is set, chosen by the event's kind; an empty one means the event
    // is simply consumed.
    try {
      if (open) {
        co_await open();
      } else if (message) {
        co_await message(std::move(event.message));
      } else if (close) {
        co_await close();
      } else if (error) {
        co_await error(std::move(event.error));
      }
    } catch (...) {
      // A failing handler must not stop the channel's later events.
    }
  }
}

void GstDataChannel::on_open(OpenHandler handler) {
  std::lock_guard lock(mutex_);
  open_handler_ = std::move(handler);
  if (open_unseen_) {
    open_unseen_ = false;
    // Put at the front, so a replayed open comes before any messages held waiting for their
    // handler.
    events_.push_front({Kind::open, {}, {}});
    kick_locked();
  }
}

void GstDataChannel::on_message(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  message_handler_ = std::move(handler);
  kick_locked();
}

void GstDataChannel::on_close(CloseHandler handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
  if (close_unseen_) {
    close_unseen_ = false;
    // Put at the back, after any queued messages, so close stays last.
    events_.push_back({Kind::close, {}, {}});
    kick_locked();
  }
}

void GstDataChannel::on_error(ErrorHandler handler) {
  std::lock_guard lock(mutex_);
  // No kick: nothing in the queue waits for an error handler.
  error_handler_ = std::move(handler);
}

namespace {

// On failure, the error's message is taken and the `GError` freed.
VoidResult sent(gboolean ok, GError* error) {
  if (ok) {
    return {};
  }
  std::string message = error != nullptr ? error->message : "could not send on the data channel";
  g_clear_error(&error);
  return failure(std::move(message));
}

}  // namespace

boost::asio::awaitable<VoidResult> GstDataChannel::send_text(std::string text) {
  // webrtcbin reports a send on a channel that is not open only as a
  // critical warning, with no error.
  if (!is_open()) {
    co_return failure("channel is not open");
  }
  GError* error = nullptr;
  // webrtcbin only queues the text; the wait afterwards applies back-pressure, so one send can
  // take the buffered amount past the high mark by its own size.
  const gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
  if (auto result = sent(ok, error); !result) {
    co_return result;
  }
  co_return co_await wait_for_room();
}

boost::asio::awaitable<VoidResult> GstDataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  if (!is_open()) {
    co_return failure("channel is not open");
  }
  // `g_bytes_new` copies the span, so the caller's bytes need not outlive the call.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
  g_bytes_unref(data);
  if (auto result = sent(ok, error); !result) {
    co_return result;
  }
  co_return co_await wait_for_room();
}

boost::asio::awaitable<VoidResult> GstDataChannel::wait_for_room() {
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(room_.mutex());
      if (room_closed_) {
        co_return failure("the data channel closed");
      }
      generation = room_generation_;
    }
    guint64 buffered = 0;
    g_object_get(channel_, "buffered-amount", &buffered, nullptr);
    // Example: with 5 MiB buffered the sender waits for the next low signal (sent at 1 MiB) or for
    // close; at exactly 4 MiB it returns.
    if (buffered <= kBufferedHighMark) {
      co_return VoidResult{};
    }
    co_await room_.wait_while([&] { return !room_closed_ && room_generation_ == generation; });
  }
}

void GstDataChannel::close_now() {
  // Only asks webrtcbin to close; completion arrives later as on-close, which is what
  // `wait_closed` waits for.
  if (state_.load() != State::closed) {
    gst_webrtc_data_channel_close(channel_);
  }
}

bool GstDataChannel::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(closed_mutex_);
  // Returns false if the timeout passes with the channel still not closed.
  return closed_changed_.wait_for(lock, timeout, [&] { return state_.load() == State::closed; });
}

boost::asio::awaitable<VoidResult> GstDataChannel::close() {
  // Completes at once; the close handler runs later, when on-close arrives.
  close_now();
  co_return VoidResult{};
}

}  // namespace quillbay::webrtc_detail
