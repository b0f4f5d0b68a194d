#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "peer_connection/data_channel.hpp"
#include "platform/webrtc/wait_list.hpp"

namespace quillbay::webrtc_detail {

// Sends wait while more than this is buffered, until it drops to the low mark.
inline constexpr std::uint64_t kBufferedHighMark = 4u << 20;
inline constexpr std::uint64_t kBufferedLowMark = 1u << 20;

// A webrtcbin data channel. Its signals arrive on webrtcbin's threads; they
// only queue events, which one coroutine at a time hands to the handlers.
class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference of its own to `channel` and connects its signals.
  static std::shared_ptr<GstDataChannel> wrap(boost::asio::any_io_executor executor,
                                              GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;

  std::string label() const override { return label_; }
  bool is_open() const override;

  boost::asio::awaitable<VoidResult> send_text(std::string text) override;
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<VoidResult> close() override;

  void on_open(OpenHandler handler) override;
  void on_message(MessageHandler handler) override;
  void on_close(CloseHandler handler) override;
  void on_error(ErrorHandler handler) override;

  // The connection failed or was closed: report the channel closed if it
  // was open and no close has been reported yet.
  void report_closed();
  // Starts closing the channel, from any thread.
  void close_now();
  // Blocks until the stack reports the channel closed, at most `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  enum class Kind { open, message, close, error };
  struct Event {
    Kind kind;
    DataChannelMessage message;
    std::string error;
  };

  GstDataChannel(boost::asio::any_io_executor executor, GstWebRTCDataChannel* channel);

  void connect_signals();
  void push(Event event);
  void mark_closed();
  void kick_locked();
  static boost::asio::awaitable<void> drain(std::shared_ptr<GstDataChannel> self);
  boost::asio::awaitable<VoidResult> wait_for_room();

  static void on_open_signal(GstWebRTCDataChannel*, gpointer data);
  static void on_close_signal(GstWebRTCDataChannel*, gpointer data);
  static void on_error_signal(GstWebRTCDataChannel*, GError* error, gpointer data);
  static void on_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void on_string_signal(GstWebRTCDataChannel*, const gchar* text, gpointer data);
  static void on_low_signal(GstWebRTCDataChannel*, gpointer data);

  boost::asio::any_io_executor executor_;
  GstWebRTCDataChannel* channel_;
  std::string label_;
  std::vector<gulong> signal_ids_;

  enum class State { connecting, open, closed };
  std::atomic<State> state_{State::connecting};
  std::mutex closed_mutex_;
  std::condition_variable closed_changed_;

  std::mutex mutex_;
  std::deque<Event> events_;
  bool draining_ = false;
  bool open_reported_ = false;
  bool close_reported_ = false;
  bool open_unseen_ = false;   // opened before an open handler was installed
  bool close_unseen_ = false;  // closed before a close handler was installed
  OpenHandler open_handler_;
  MessageHandler message_handler_;
  CloseHandler close_handler_;
  ErrorHandler error_handler_;

  // Room for sends: bumped on every low-buffer signal and on close.
  WaitList room_;
  std::uint64_t room_generation_ = 0;
  bool room_closed_ = false;
};

}  // namespace quillbay::webrtc_detail
