#include "webrtc/sctp/net_data_channel.hpp"

namespace quillbay::webrtc_detail {
namespace {

// Queue room taken by a message besides its bytes, so that empty messages
// count too.
constexpr std::uint64_t message_overhead = 64;
// Buffers of sent messages kept for reuse: enough for a queue's worth of
// chunks between the marks.
constexpr std::size_t spare_buffers = 64;
constexpr std::size_t spare_buffer_bytes = 64u << 10;

}  // namespace

NetDataChannel::NetDataChannel(boost::asio::any_io_executor executor, std::string label, std::string protocol,
                               std::weak_ptr<ChannelLink> link)
    : executor_(std::move(executor)),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      link_(std::move(link)) {}

bool NetDataChannel::peer_silent() const {
  if (!is_open()) {
    return false;
  }
  auto link = link_.lock();
  return link && link->peer_silent();
}

boost::asio::awaitable<VoidResult> NetDataChannel::send_text(std::string text) {
  co_return co_await send(true, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

boost::asio::awaitable<VoidResult> NetDataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  co_return co_await send(false, bytes);
}

boost::asio::awaitable<VoidResult> NetDataChannel::send(bool is_string, std::span<const std::uint8_t> bytes) {
  if (!is_open()) {
    co_return failure("channel is not open");
  }
  const std::uint64_t limit = max_message_size_.load();
  if (limit != 0 && bytes.size() > limit) {
    co_return failure("a message of " + std::to_string(bytes.size()) + " bytes is more than the peer takes (" +
                      std::to_string(limit) + " bytes)");
  }
  bool tell = false;
  bool full = false;
  {
    std::lock_guard lock(room_.mutex());
    if (room_closed_) {
      co_return failure("the data channel closed");
    }
    std::vector<std::uint8_t> data;
    if (!spare_.empty()) {
      data = std::move(spare_.back());
      spare_.pop_back();
    }
    data.assign(bytes.begin(), bytes.end());
    outgoing_.push_back({is_string, std::move(data)});
    queued_bytes_ += bytes.size() + message_overhead;
    ++queued_messages_;
    tell = !has_outgoing_;
    has_outgoing_ = true;
    full = queued_bytes_ > send_high_mark;
  }
  if (tell) {
    if (auto link = link_.lock()) {
      link->channel_has_outgoing(shared_from_this());
    }
  }
  if (!full) {
    // Room is left: done without a trip through the scheduler.
    co_return VoidResult{};
  }
  co_await room_.wait_while([this] { return !room_closed_ && queued_bytes_ > send_high_mark; });
  std::lock_guard lock(room_.mutex());
  if (room_closed_) {
    co_return failure("the data channel closed");
  }
  co_return VoidResult{};
}

bool NetDataChannel::delivered() const {
  std::lock_guard lock(room_.mutex());
  return delivered_messages_ == queued_messages_;
}

void NetDataChannel::report_delivered() {
  std::lock_guard lock(room_.mutex());
  delivered_messages_ = handed_messages_;
}

const NetDataChannel::Outgoing* NetDataChannel::front_outgoing() {
  std::lock_guard lock(room_.mutex());
  if (outgoing_.empty()) {
    has_outgoing_ = false;
    return nullptr;
  }
  return &outgoing_.front();
}

void NetDataChannel::pop_outgoing() {
  bool wake = false;
  {
    std::lock_guard lock(room_.mutex());
    if (outgoing_.empty()) {
      return;
    }
    auto& data = outgoing_.front().data;
    queued_bytes_ -= data.size() + message_overhead;
    // Kept for the next sends: a buffer freed here would go back to the
    // sending thread's heap, under its lock, for every message.
    if (spare_.size() < spare_buffers && data.capacity() <= spare_buffer_bytes) {
      spare_.push_back(std::move(data));
    }
    outgoing_.pop_front();
    ++handed_messages_;
    wake = queued_bytes_ <= send_low_mark;
  }
  if (wake) {
    room_.change_and_wake([] {});
  }
}

boost::asio::awaitable<VoidResult> NetDataChannel::close() {
  State state = State::open;
  if (!state_.compare_exchange_strong(state, State::closing)) {
    state = State::connecting;
    if (!state_.compare_exchange_strong(state, State::closing)) {
      co_return VoidResult{};  // closing or closed already
    }
  }
  if (auto link = link_.lock()) {
    link->channel_close(shared_from_this());
  } else {
    report_closing_done();
  }
  co_return VoidResult{};
}

void NetDataChannel::mark_closed() {
  state_.store(State::closed);
  room_.change_and_wake([this] {
    room_closed_ = true;
    outgoing_.clear();
    spare_.clear();
    queued_bytes_ = 0;
  });
}

bool NetDataChannel::deliver(DataChannelMessage message) {
  std::lock_guard lock(mutex_);
  if (close_reported_) {
    return false;
  }
  undelivered_bytes_ += message.data.size() + message_overhead;
  events_.events().push_back({Kind::message, std::move(message), {}});
  if (undelivered_bytes_ > receive_high_mark) {
    reading_stopped_ = true;
  }
  return reading_stopped_;
}

void NetDataChannel::hand_over() {
  std::lock_guard lock(mutex_);
  kick_locked();
}

void NetDataChannel::report_open() {
  State state = State::connecting;
  state_.compare_exchange_strong(state, State::open);
  push({Kind::open, {}, {}});
}

void NetDataChannel::report_closing_done() { push({Kind::close, {}, {}}); }

void NetDataChannel::report_closed() {
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    report = open_reported_ && !close_reported_;
  }
  if (report) {
    push({Kind::close, {}, {}});
  } else {
    mark_closed();
  }
}

void NetDataChannel::report_error(std::string error) { push({Kind::error, {}, std::move(error)}); }

void NetDataChannel::push(Event event) {
  if (event.kind == Kind::close) {
    mark_closed();
  }
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case Kind::open:
      if (open_reported_ || close_reported_) {
        return;
      }
      open_reported_ = true;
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
  events_.events().push_back(std::move(event));
  kick_locked();
}

void NetDataChannel::kick_locked() {
  events_.start_locked(executor_,
                       [self = shared_from_this()](std::deque<Event>& events) { return self->take_locked(events); });
}

std::optional<NetDataChannel::Delivery> NetDataChannel::take_locked(std::deque<Event>& events) {
  Delivery delivery;
  Event& front = events.front();
  switch (front.kind) {
    case Kind::message:
      // Held, in order, until a message handler is installed.
      if (!message_handler_) {
        return std::nullopt;
      }
      delivery.message = message_handler_;
      undelivered_bytes_ -= front.message.data.size() + message_overhead;
      if (reading_stopped_ && undelivered_bytes_ <= receive_low_mark) {
        reading_stopped_ = false;
        delivery.resume = true;
      }
      break;
    case Kind::open:
      if (!open_handler_) {
        open_unseen_ = true;
      }
      delivery.open = open_handler_;
      break;
    case Kind::close:
      if (!close_handler_) {
        close_unseen_ = true;
      }
      delivery.close = close_handler_;
      break;
    case Kind::error:
      delivery.error = error_handler_;
      break;
  }
  delivery.channel = shared_from_this();
  delivery.event = std::move(front);
  events.pop_front();
  return delivery;
}

boost::asio::awaitable<void> NetDataChannel::Delivery::operator()() {
  if (resume) {
    if (auto link = channel->link_.lock()) {
      link->resume_reading();
    }
  }
  if (open) {
    return open();
  }
  if (message) {
    return message(std::move(event.message));
  }
  if (close) {
    return close();
  }
  if (error) {
    return error(std::move(event.error));
  }
  return nothing();
}

boost::asio::awaitable<void> NetDataChannel::nothing() { co_return; }

void NetDataChannel::on_open(OpenHandler handler) {
  std::lock_guard lock(mutex_);
  open_handler_ = std::move(handler);
  if (open_unseen_) {
    open_unseen_ = false;
    events_.events().push_front({Kind::open, {}, {}});
    kick_locked();
  }
}

void NetDataChannel::on_message(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  message_handler_ = std::move(handler);
  kick_locked();
}

void NetDataChannel::on_close(CloseHandler handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
  if (close_unseen_) {
    close_unseen_ = false;
    events_.events().push_back({Kind::close, {}, {}});
    kick_locked();
  }
}

void NetDataChannel::on_error(ErrorHandler handler) {
  std::lock_guard lock(mutex_);
  error_handler_ = std::move(handler);
}

}  // namespace quillbay::webrtc_detail
