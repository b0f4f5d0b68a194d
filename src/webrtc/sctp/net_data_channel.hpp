#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "channel/data_channel.hpp"
#include "webrtc/thread/event_queue.hpp"
#include "webrtc/thread/wait_list.hpp"

namespace quillbay::webrtc_detail {

class NetDataChannel;

// What a channel needs of its connection's network side. Callable from any
// thread; the work runs on the network thread.
class ChannelLink {
 public:
  virtual void channel_has_outgoing(std::shared_ptr<NetDataChannel> channel) = 0;
  virtual void channel_close(std::shared_ptr<NetDataChannel> channel) = 0;
  virtual void resume_reading() = 0;
  // Whether nothing authenticated has come from the peer for a while, on a
  // connection that is still open.
  virtual bool peer_silent() const = 0;

 protected:
  ~ChannelLink() = default;
};

// Sends wait while more than this is queued, until it drops to the low mark.
inline constexpr std::uint64_t send_high_mark = 1u << 20;
inline constexpr std::uint64_t send_low_mark = 256u << 10;
// The network side stops reading from SCTP while the runtime has not taken
// this much of what was delivered, and reads again below the low mark.
inline constexpr std::uint64_t receive_high_mark = 1u << 20;
inline constexpr std::uint64_t receive_low_mark = 256u << 10;

// A data channel of our own transport. The runtime side (DataChannel) and
// the network side meet under the channel's mutexes: outgoing messages wait
// in a queue that the network side empties into SCTP, and events wait in a
// queue that one coroutine at a time hands to the handlers.
class NetDataChannel final : public DataChannel, public std::enable_shared_from_this<NetDataChannel> {
 public:
  NetDataChannel(boost::asio::any_io_executor executor, std::string label, std::string protocol,
                 std::weak_ptr<ChannelLink> link);

  std::string label() const override { return label_; }
  bool is_open() const override { return state_.load() == State::open; }
  bool peer_silent() const override;
  bool delivered() const override;

  boost::asio::awaitable<VoidResult> send_text(std::string text) override;
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<VoidResult> close() override;

  void on_open(OpenHandler handler) override;
  void on_message(MessageHandler handler) override;
  void on_close(CloseHandler handler) override;
  void on_error(ErrorHandler handler) override;

  const std::string& protocol() const { return protocol_; }
  // The largest message the peer takes; 0 for no limit.
  void set_max_message_size(std::uint64_t size) { max_message_size_.store(size); }

  // ---- network side
  struct Outgoing {
    bool is_string = false;
    std::vector<std::uint8_t> data;
  };
  // The oldest message not yet handed to SCTP, or null when there is none
  // (the channel then counts as idle until its next send). The message stays
  // in place until pop_outgoing().
  const Outgoing* front_outgoing();
  void pop_outgoing();
  // SCTP has had everything handed to it so far acknowledged.
  void report_delivered();
  // Queues a message for the handlers; true when reading should stop. The
  // handlers see it after hand_over().
  bool deliver(DataChannelMessage message);
  void hand_over();
  void report_open();
  // Closed by either side: reported once, whether or not it was open.
  void report_closing_done();
  // The connection failed or was closed: reported if the channel was open.
  void report_closed();
  void report_error(std::string error);
  bool closing() const { return state_.load() == State::closing; }

  int stream_id = -1;   // network thread only
  bool ordered = true;  // network thread only

 private:
  enum class Kind { open, message, close, error };
  struct Event {
    Kind kind;
    DataChannelMessage message;
    std::string error;
  };
  enum class State { connecting, open, closing, closed };

  // One event taken from the queue, with the handler it goes to.
  struct Delivery {
    std::shared_ptr<NetDataChannel> channel;
    Event event;
    OpenHandler open;
    MessageHandler message;
    CloseHandler close;
    ErrorHandler error;
    bool resume = false;  // reading goes on again first
    boost::asio::awaitable<void> operator()();
  };

  boost::asio::awaitable<VoidResult> send(bool is_string, std::span<const std::uint8_t> bytes);
  void push(Event event);
  void mark_closed();
  void kick_locked();
  std::optional<Delivery> take_locked(std::deque<Event>& events);
  static boost::asio::awaitable<void> nothing();

  boost::asio::any_io_executor executor_;
  std::string label_;
  std::string protocol_;
  std::weak_ptr<ChannelLink> link_;
  std::atomic<State> state_{State::connecting};
  std::atomic<std::uint64_t> max_message_size_{65536};

  // Outgoing messages and the room for more.
  mutable WaitList room_;
  std::deque<Outgoing> outgoing_;
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers of sent messages
  std::uint64_t queued_bytes_ = 0;
  // Messages queued, handed to SCTP, and acknowledged by the peer.
  std::uint64_t queued_messages_ = 0;
  std::uint64_t handed_messages_ = 0;
  std::uint64_t delivered_messages_ = 0;
  bool has_outgoing_ = false;  // the network side knows there is work
  bool room_closed_ = false;

  // Events for the handlers.
  std::mutex mutex_;
  EventQueue<Event> events_{mutex_};
  std::uint64_t undelivered_bytes_ = 0;
  bool reading_stopped_ = false;
  bool open_reported_ = false;
  bool close_reported_ = false;
  bool open_unseen_ = false;   // opened before an open handler was installed
  bool close_unseen_ = false;  // closed before a close handler was installed
  OpenHandler open_handler_;
  MessageHandler message_handler_;
  CloseHandler close_handler_;
  ErrorHandler error_handler_;
};

}  // namespace quillbay::webrtc_detail
