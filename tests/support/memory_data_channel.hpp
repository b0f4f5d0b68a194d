#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "channel/data_channel.hpp"

namespace quillbay {

namespace detail {
struct MemoryLink;
}

// One end of an in-memory pair of data channels, for tests and benchmarks.
//
// What one end sends reaches the other end's message handler in order, one
// message at a time: the next delivery waits until the handler's run for the
// previous one has ended. Each direction buffers at most `capacity` messages;
// a send waits for room beyond that, as a channel with a full send buffer
// does. Messages that arrive before a message handler is installed are
// dropped. The pair starts open; closing either end closes both, and each
// end's close handler runs after the messages already queued for it.
//
// An end can be stopped as a process is stopped: while the pair is open,
// nothing reaches its handlers (what is sent to it waits, and senders wait
// for room as usual, and nothing sent to it counts as delivered), and to the
// other end the peer is silent.
class MemoryDataChannel final : public DataChannel {
 public:
  MemoryDataChannel(std::shared_ptr<detail::MemoryLink> link, int side);
  ~MemoryDataChannel() override;

  std::string label() const override;
  bool is_open() const override;
  bool peer_silent() const override;
  // Whether the other end has taken in everything sent to it.
  bool delivered() const override;

  boost::asio::awaitable<VoidResult> send_text(std::string text) override;
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<VoidResult> close() override;

  void on_open(OpenHandler handler) override;
  void on_message(MessageHandler handler) override;
  void on_close(CloseHandler handler) override;
  void on_error(ErrorHandler handler) override;

  // Switches for tests: every send from this end fails with `error`, or does
  // so after `successful` more sends have gone through.
  void fail_sends(std::string error);
  void fail_sends_after(std::size_t successful, std::string error);
  void clear_send_failure();

  // This end stops taking messages in, and resumes.
  void stop();
  void resume();

  // Messages sent from this end so far (text, binary).
  std::pair<std::size_t, std::size_t> sent_counts() const;

 private:
  boost::asio::awaitable<VoidResult> send(DataChannelMessage message);

  std::shared_ptr<detail::MemoryLink> link_;
  int side_;
};

struct MemoryChannelPair {
  std::shared_ptr<MemoryDataChannel> first;
  std::shared_ptr<MemoryDataChannel> second;
};

// Error text of a send on a closed pair.
inline constexpr const char* memory_channel_closed = "the data channel is closed";

// Deliveries and handlers run on `executor`.
MemoryChannelPair make_memory_channel_pair(const boost::asio::any_io_executor& executor, std::size_t capacity = 64,
                                           std::string label = "quill-bay");

}  // namespace quillbay
