#pragma once

// The stream layer under the signaling WebSocket that keeps the error of a
// pong it could not write, and how a failed read of that WebSocket ends the
// session's reading. Beast is in here: include it only where the WebSocket
// is compiled (the session, and the test of this layer).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "signaling/protocol.hpp"

namespace quillbay {

// Passes everything through to the stream below it. Beast answers the
// server's pings inside a read, so a pong that cannot be written ends that
// read with the write's error; this layer keeps that error so that the
// read's failure can be told apart.
template <class NextLayer>
class PongWatch {
 public:
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit PongWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // The error of the last pong that could not be written.
  const boost::system::error_code& pong_failure() const { return pong_failure_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, pong = starts_pong_frame(buffers), started = false](
            auto& self, boost::system::error_code error = {}, std::size_t written = 0) mutable {
          if (!started) {
            started = true;
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          if (error && pong) {
            pong_failure_ = error;
          }
          self.complete(error, written);
        },
        token, next_);
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, PongWatch& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_, std::forward<Handler>(handler));
  }
  friend void teardown(boost::beast::role_type role, PongWatch& stream, boost::system::error_code& error) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_, error);
  }

 private:
  // A client's control frames go out whole, from their first byte, in one
  // write (the TLS stream below takes a small buffer at once); a pong's
  // first byte is FIN with opcode 0xA.
  template <class Buffers>
  static bool starts_pong_frame(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() > 0) {
        return *static_cast<const unsigned char*>(buffer.data()) == 0x8A;
      }
    }
    return false;
  }

  NextLayer next_;
  boost::system::error_code pong_failure_;
};

// How a read that failed ends the session's reading: the event the session
// gets for it.
struct CloseReceived {
  std::optional<SignalingCloseFrame> close;  // the frame, when it had a code
  bool operator==(const CloseReceived&) const = default;
};
struct ReadFailed {
  std::string message;
  bool operator==(const ReadFailed&) const = default;
};
struct HeartbeatFailed {
  std::string message;  // the pong write's error
  bool operator==(const HeartbeatFailed&) const = default;
};
struct StreamEnded {
  bool operator==(const StreamEnded&) const = default;
};
using ReadEnding = std::variant<CloseReceived, ReadFailed, HeartbeatFailed, StreamEnded>;

inline bool is_end_of_stream(const boost::system::error_code& error) {
  return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
         error == boost::beast::http::error::end_of_stream;
}

// `error` is the failure of a read of `ws`. A received Close frame leaves its
// reason behind even when the closing handshake that follows it fails (the
// server may drop the connection before Beast's teardown is done); a pong
// that could not be written ends the read with the write's error.
template <class NextLayer>
ReadEnding read_ending(const boost::system::error_code& error,
                       const boost::beast::websocket::stream<PongWatch<NextLayer>>& ws) {
  namespace websocket = boost::beast::websocket;
  const auto& reason = ws.reason();
  if (error == websocket::error::closed || reason.code != websocket::close_code::none) {
    std::optional<SignalingCloseFrame> close;
    if (reason.code != websocket::close_code::none) {
      close = SignalingCloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
    }
    return CloseReceived{std::move(close)};
  }
  if (const auto& pong = ws.next_layer().pong_failure()) {
    return HeartbeatFailed{pong.message()};
  }
  if (is_end_of_stream(error)) {
    return StreamEnded{};
  }
  return ReadFailed{error.message()};
}

}  // namespace quillbay
