#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillbay {

struct DataChannelMessage {
  bool is_string = false;
  std::vector<std::uint8_t> data;
};

// A reliable, ordered data channel as the transfer needs it.
//
// Messages reach the message handler one at a time, in arrival order: the
// next message is held back until the handler's run for the previous one has
// ended. Handlers may be installed once each; a handler installed on a
// channel that is already open still sees the open event once.
class DataChannel {
 public:
  using OpenHandler = std::function<boost::asio::awaitable<void>()>;
  using MessageHandler = std::function<boost::asio::awaitable<void>(DataChannelMessage)>;
  using CloseHandler = std::function<boost::asio::awaitable<void>()>;
  using ErrorHandler = std::function<boost::asio::awaitable<void>(std::string)>;

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool is_open() const = 0;
  // Whether the peer is silent: the channel is open, but nothing has come
  // from the peer's side for a while (a stopped process, a lost network).
  // A closed channel is not silent.
  virtual bool peer_silent() const = 0;
  // Whether every message sent so far has reached the peer: its side of
  // the channel has acknowledged taking it. Channels that cannot tell
  // answer true.
  virtual bool delivered() const { return true; }

  // Completes once the message is queued and the channel has room for more;
  // fails with the stack's text. The bytes need only live until completion.
  virtual boost::asio::awaitable<VoidResult> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<VoidResult> close() = 0;

  virtual void on_open(OpenHandler handler) = 0;
  virtual void on_message(MessageHandler handler) = 0;
  virtual void on_close(CloseHandler handler) = 0;
  virtual void on_error(ErrorHandler handler) = 0;
};

}  // namespace quillbay
