// The WebSocket's reads over a stream whose reads and writes the test
// completes one at a time, in the order it chooses: how a pong that cannot
// be written, and a read that fails, end the session's reading.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "signaling/pong_watch.hpp"

namespace quillbay::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

using Completion = std::move_only_function<void(error_code, std::size_t)>;

// What the stream below the WebSocket has been asked for and not yet given.
struct Pending {
  // Set while the WebSocket waits on a read; taking it to answer also clears the slot so the next
  // read can register.
  std::optional<Completion> read;
  // The caller's buffers for that read, copied out of its buffer sequence; deliver copies the
  // test's bytes into them.
  std::vector<asio::mutable_buffer> read_into;
  // Set while a write waits; its bytes are kept whole in write_bytes so the test can decode the
  // frame before completing it.
  std::optional<Completion> write;
  std::string write_bytes;
};

// A stream that completes nothing by itself: the test answers each pending
// read and write through `Pending`.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;

  // Shares Pending with the fixture through shared_ptr, so the stream and the test see the same
  // slots.
  ScriptedStream(executor_type executor, std::shared_ptr<Pending> pending)
      : executor_(std::move(executor)), pending_(std::move(pending)) {}

  // Completions post to this executor unless the handler has an associated executor of its own.
  executor_type get_executor() noexcept { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // async_initiate hands the lambda the token's completion handler; nothing is read here, the
    // handler is only parked in Pending.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffers](auto handler) {
          // A read already pending means two reads overlap, and the assignment below would replace
          // the first handler, so the test reports it.
          EXPECT_FALSE(pending_->read) << "two reads at once";
          pending_->read_into.assign(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
          pending_->read = completion(std::move(handler));
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffers](auto handler) {
          EXPECT_FALSE(pending_->write) << "two writes at once";
          // The bytes are copied at initiation, so the test inspects exactly what this write was
          // handed.
          pending_->write_bytes = beast::buffers_to_string(buffers);
          pending_->write = completion(std::move(handler));
        },
        token);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type, ScriptedStream& stream, Handler&& handler) {
    // Teardown at close succeeds at once, but it is posted rather than called inline so it still
    // completes asynchronously.
    asio::post(stream.executor_, [handler = std::forward<Handler>(handler)]() mutable { handler(error_code{}); });
  }
  // The blocking teardown and the socket close have nothing to release on this stream.
  friend void teardown(beast::role_type, ScriptedStream&, error_code& error) { error = {}; }
  friend void beast_close_socket(ScriptedStream&) {}

 private:
  // Completes `handler` later on its own executor, as a real stream does.
  template <class Handler>
  Completion completion(Handler handler) {
    // Calling the returned Completion never runs the handler inline; it only posts it with the
    // given error and size.
    return [handler = std::move(handler), executor = executor_](error_code error, std::size_t size) mutable {
      // Prefers the handler's associated executor and falls back to the stream's.
      auto on = asio::get_associated_executor(handler, executor);
      // Because the handler is posted, it runs only at the test's next run(), so each step settles
      // before the next begins.
      asio::post(on, [handler = std::move(handler), error, size]() mutable { std::move(handler)(error, size); });
    };
  }

  executor_type executor_;
  std::shared_ptr<Pending> pending_;
};

using ScriptedWebSocket = websocket::stream<PongWatch<ScriptedStream>>;

// Builds one unmasked server frame from the given first byte and a single-byte length, so payloads
// must stay under 126 bytes.
std::string server_frame(unsigned char first, const std::string& payload) {
  return std::string(1, static_cast<char>(first)) + static_cast<char>(payload.size()) + payload;
}
// 0x89 is a final frame with the ping opcode; 0x81 below is a final text frame.
std::string ping(const std::string& payload) { return server_frame(0x89, payload); }
std::string text(const std::string& payload) { return server_frame(0x81, payload); }

// The payload of one masked client frame of `bytes`, or nullopt when the
// bytes are not one whole frame of opcode `first`.
std::optional<std::string> client_frame_payload(const std::string& bytes, unsigned char first) {
  // Six bytes is the smallest masked frame: two header bytes and the four-byte mask key.
  if (bytes.size() < 6 || static_cast<unsigned char>(bytes[0]) != first) {
    return std::nullopt;
  }
  // The low seven bits hold the length; 126 and 127 would announce an extended length this helper
  // does not read.
  const std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
  // The mask bit must be set, and the size must match exactly, so a write holding two frames or a
  // partial frame yields nullopt.
  if ((static_cast<unsigned char>(bytes[1]) & 0x80) == 0 || length > 125 || bytes.size() != 6 + length) {
    return std::nullopt;
  }
  std::string payload = bytes.substr(6);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Unmasks each byte with the key byte at i mod 4; for example payload byte 5 uses bytes[3].
    payload[i] = static_cast<char>(payload[i] ^ bytes[2 + i % 4]);
  }
  return payload;
}

// One move of the script, applied in order by the test body; bytes and error are read only by the
// kinds that name them.
struct Step {
  enum Kind {
    server_sends,   // a pending read gets `bytes`
    read_fails,     // a pending read fails with `error`
    pong_written,   // a pending write of a pong carrying `bytes` completes whole
    pong_fails,     // a pending write of a pong fails with `error`
    session_sends,  // the session starts writing the text `bytes`
    send_fails,     // a pending write of that text fails with `error`
  } kind;
  std::string bytes;
  error_code error{};
};

// One table row. ending is compared only when text is nullopt, so a row expecting text carries a
// placeholder ending.
struct ReadCase {
  const char* name;
  std::vector<Step> steps;
  // What the read ends with: a text frame, or how a failure ends reading.
  std::optional<std::string> text;
  ReadEnding ending = ReadFailed{};
};

// Lets gtest print the row's name rather than its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PongWatchReads : public ::testing::TestWithParam<ReadCase> {
 protected:
  // poll returns once no handler is ready, leaving the context stopped; restart clears that so
  // this poll can again run every posted completion, which may park a new read or write in
  // Pending.
  void run() {
    io.restart();
    io.poll();
  }

  // The client's opening handshake, answered as a server would.
  void open() {
    bool done = false;
    error_code handshake_error;
    ws.async_handshake("localhost", "/signaling", [&](error_code error) {
      handshake_error = error;
      done = true;
    });
    std::string request;
    // Each round runs what is ready and then gives the handshake the one thing it waits on. A
    // pending write is accepted whole, and once the request's header block is complete and a read
    // waits, the 101 reply is delivered.
    for (run(); !done; run()) {
      if (pending->write) {
        request += pending->write_bytes;
        complete_write(pending->write_bytes.size());
      } else if (pending->read && request.ends_with("\r\n\r\n")) {
        const std::string header = "Sec-WebSocket-Key: ";
        const auto at = request.find(header);
        ASSERT_NE(at, std::string::npos) << request;
        // The key runs from just after the header name to the end of that line.
        const auto key = request.substr(at + header.size(), request.find("\r\n", at) - at - header.size());
        websocket::detail::sec_ws_accept_type accept;
        // Derives the accept value from the client's own key as a server would, since the
        // handshake checks the reply against that key.
        websocket::detail::make_sec_ws_accept(accept, key);
        deliver(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            std::string(accept.data(), accept.size()) + "\r\n\r\n");
      } else {
        // With no write pending and no complete request to answer, the loop would spin forever, so
        // the test fails instead.
        FAIL() << "the handshake waits for nothing the test can give";
      }
    }
    ASSERT_FALSE(handshake_error) << handshake_error.message();
  }

  void deliver(const std::string& bytes) {
    // Each delivery goes into one read; if the WebSocket's buffers are smaller, the test stops,
    // since this stream never splits a delivery.
    ASSERT_TRUE(pending->read) << "no read is pending";
    const std::size_t copied = asio::buffer_copy(pending->read_into, asio::buffer(bytes));
    ASSERT_EQ(copied, bytes.size()) << "the read takes fewer bytes than the test gives";
    // The slot is emptied before the read completes, so the read the WebSocket starts next can
    // register.
    take(pending->read)(error_code{}, copied);
  }
  void complete_write(std::size_t size) { take(pending->write)(error_code{}, size); }

  // Moves the completion out and clears the slot; calling it only posts the handler, which runs at
  // the next run().
  static Completion take(std::optional<Completion>& slot) {
    Completion completion = std::move(*slot);
    slot.reset();
    return completion;
  }

  // Members are initialised in declaration order, so io and pending exist before ws is built from
  // them.
  asio::io_context io;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  ScriptedWebSocket ws{io.get_executor(), pending};
};

// Opens the WebSocket, starts one read and plays each step, running ready handlers after every
// step. By the end the read must have ended, either with the expected text or with the ending
// read_ending gives.
TEST_P(PongWatchReads, EndsAsTheStreamBelowDecides) {
  const ReadCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open());

  // Stays empty until the read's handler runs, so a read that succeeded differs from one that has
  // not ended.
  std::optional<error_code> read_error;
  beast::flat_buffer buffer;
  ws.async_read(buffer, [&](error_code error, std::size_t) { read_error = error; });
  // Runs the read's start so a read is pending on the stream before the first step.
  run();
  for (const Step& step : c.steps) {
    // A read that ends before the script is used up fails the row, so each row lists exactly the
    // steps it needs.
    ASSERT_FALSE(read_error) << "the read ended early: " << read_error->message();
    switch (step.kind) {
      case Step::server_sends:
        ASSERT_NO_FATAL_FAILURE(deliver(step.bytes));
        break;
      case Step::read_fails:
        ASSERT_TRUE(pending->read) << "no read is pending";
        // Fails the pending read with zero bytes and the row's error, for example eof for a stream
        // that ended.
        take(pending->read)(step.error, 0);
        break;
      case Step::pong_written:
      case Step::pong_fails:
        ASSERT_TRUE(pending->write) << "no pong is being written";
        if (step.kind == Step::pong_written) {
          // 0x8A is a final pong frame; its unmasked payload must echo the ping's, such as
          // "heartbeat".
          EXPECT_EQ(client_frame_payload(pending->write_bytes, 0x8A), step.bytes);
          complete_write(pending->write_bytes.size());
        } else {
          // The pong must still be one well-formed pong frame before its write is failed.
          ASSERT_TRUE(client_frame_payload(pending->write_bytes, 0x8A));
          take(pending->write)(step.error, 0);
        }
        break;
      case Step::session_sends:
        // Starts a text write alongside the waiting read; its result is ignored, as only the
        // read's ending is checked.
        ws.async_write(asio::buffer(step.bytes), [](error_code, std::size_t) {});
        break;
      case Step::send_fails:
        ASSERT_TRUE(pending->write) << "nothing is being written";
        take(pending->write)(step.error, 0);
        break;
    }
    // Runs after every step so the effect of one completion, such as a pong write starting, is
    // visible to the next step.
    run();
  }

  ASSERT_TRUE(read_error) << "the read is still waiting";
  if (c.text) {
    ASSERT_FALSE(*read_error) << read_error->message();
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), *c.text);
    return;
  }
  ASSERT_TRUE(*read_error);
  // Per the table, a failed pong write ends as HeartbeatFailed, a failed read as ReadFailed and
  // eof as StreamEnded.
  EXPECT_EQ(read_ending(*read_error, ws), c.ending);
}

// The expected endings carry these codes' message texts, such as "Connection reset by peer" and
// "Broken pipe".
const error_code reset = asio::error::connection_reset;
const error_code broken_pipe = asio::error::broken_pipe;
const error_code eof = asio::error::eof;

// In the buffered-pongs row both pings arrive in one delivery, so the first pong is written and
// the second fails. The last lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, PongWatchReads,
    ::testing::Values(
        ReadCase{"pong_write_fails_while_the_read_waits",
                 {{Step::server_sends, ping("heartbeat")}, {Step::pong_fails, "", reset}},
                 std::nullopt,
                 HeartbeatFailed{"Connection reset by peer"}},
        ReadCase{"pong_write_fails_with_its_own_error",
                 {{Step::server_sends, ping("")}, {Step::pong_fails, "", broken_pipe}},
                 std::nullopt,
                 HeartbeatFailed{"Broken pipe"}},
        ReadCase{"second_of_two_buffered_pongs_fails",
                 {{Step::server_sends, ping("one") + ping("two")},
                  {Step::pong_written, "one"},
                  {Step::pong_fails, "", broken_pipe}},
                 std::nullopt,
                 HeartbeatFailed{"Broken pipe"}},
        ReadCase{"read_fails_with_no_pong_written",
                 {{Step::read_fails, "", reset}},
                 std::nullopt,
                 ReadFailed{"Connection reset by peer"}},
        ReadCase{"read_fails_after_a_pong_was_written",
                 {{Step::server_sends, ping("p")}, {Step::pong_written, "p"}, {Step::read_fails, "", reset}},
                 std::nullopt,
                 ReadFailed{"Connection reset by peer"}},
        ReadCase{"stream_ends_after_a_pong_was_written",
                 {{Step::server_sends, ping("p")}, {Step::pong_written, "p"}, {Step::read_fails, "", eof}},
                 std::nullopt,
                 StreamEnded{}},
        // A failed send fails the WebSocket, so Beast ends the pending read
        // as aborted; it is no heartbeat failure.
        ReadCase{"read_fails_after_a_message_could_not_be_sent",
                 {{Step::session_sends, "offer"}, {Step::send_fails, "", broken_pipe}, {Step::read_fails, "", reset}},
                 std::nullopt,
                 ReadFailed{"Operation canceled"}},
        ReadCase{"pong_written_and_reading_goes_on",
                 {{Step::server_sends, ping("heartbeat")},
                  {Step::pong_written, "heartbeat"},
                  {Step::server_sends, text("hello")}},
                 "hello",
                 ReadFailed{""}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quillbay::testing
