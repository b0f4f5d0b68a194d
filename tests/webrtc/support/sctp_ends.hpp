#pragma once

// Two SCTP associations of this process joined in memory on the network
// thread, as DTLS would carry their packets: for the SCTP tests.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "webrtc/sctp/net_data_channel.hpp"
#include "webrtc/sctp/sctp.hpp"
#include "webrtc/thread/network_thread.hpp"

namespace quillbay::testing {

namespace sctp_chunk {
inline constexpr std::uint8_t data = 0;
inline constexpr std::uint8_t init = 1;
inline constexpr std::uint8_t heartbeat = 4;
inline constexpr std::uint8_t heartbeat_ack = 5;
inline constexpr std::uint8_t cookie_echo = 10;
}  // namespace sctp_chunk

// The chunk types of one SCTP packet.
inline std::vector<std::uint8_t> chunk_types(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> types;
  for (std::size_t at = 12; at + 4 <= size;) {
    types.push_back(data[at]);
    const std::size_t length = static_cast<std::size_t>(data[at + 2] << 8 | data[at + 3]);
    if (length < 4) {
      break;
    }
    at += (length + 3) & ~std::size_t{3};
  }
  return types;
}

// One end: hands its packets to the other end's association later in the
// network thread's round, except those that `lose` picks, and keeps the
// chunk types of each packet it sent. Channels the peer opens are made on
// `executor` and kept in `arrived`.
struct SctpEnd final : webrtc_detail::SctpTransport::Owner,
                       webrtc_detail::ChannelLink,
                       std::enable_shared_from_this<SctpEnd> {
  explicit SctpEnd(boost::asio::any_io_executor channel_executor = {}) : executor(std::move(channel_executor)) {}

  boost::asio::any_io_executor executor;
  std::shared_ptr<SctpEnd> other;
  std::unique_ptr<webrtc_detail::SctpTransport> sctp;
  std::vector<std::vector<std::uint8_t>> sent;
  // Whether a packet of these chunk types goes missing on the way.
  std::function<bool(const std::vector<std::uint8_t>&)> lose;
  bool up = false;
  std::string down;  // why the association ended
  std::vector<std::shared_ptr<webrtc_detail::NetDataChannel>> arrived;

  void sctp_send(const std::uint8_t* data, std::size_t size) override {
    sent.push_back(chunk_types(data, size));
    if (lose && lose(sent.back())) {
      return;
    }
    pass(std::vector(data, data + size));
  }
  void pass(std::vector<std::uint8_t> packet) {
    webrtc_detail::NetworkThread::instance().defer([peer = std::weak_ptr<SctpEnd>(other), packet = std::move(packet)] {
      if (auto end = peer.lock(); end && end->sctp) {
        end->sctp->receive(packet.data(), packet.size());
      }
    });
  }
  void sctp_up() override { up = true; }
  void sctp_down(const std::string& why) override { down = why; }
  std::shared_ptr<webrtc_detail::NetDataChannel> sctp_make_channel(std::string label, std::string protocol) override {
    if (!executor) {
      return nullptr;
    }
    return make_channel(std::move(label), std::move(protocol));
  }
  void sctp_channel_arrived(std::shared_ptr<webrtc_detail::NetDataChannel> channel) override {
    arrived.push_back(std::move(channel));
  }

  // ChannelLink
  void channel_has_outgoing(std::shared_ptr<webrtc_detail::NetDataChannel> channel) override {
    webrtc_detail::NetworkThread::instance().post([self = shared_from_this(), channel = std::move(channel)] {
      if (self->sctp) {
        self->sctp->send_from(channel);
      }
    });
  }
  void channel_close(std::shared_ptr<webrtc_detail::NetDataChannel>) override {}
  void resume_reading() override {}
  bool peer_silent() const override { return false; }

  std::shared_ptr<webrtc_detail::NetDataChannel> make_channel(std::string label, std::string protocol = "") {
    return std::make_shared<webrtc_detail::NetDataChannel>(
        executor, std::move(label), std::move(protocol), std::weak_ptr<webrtc_detail::ChannelLink>(shared_from_this()));
  }

  bool sent_chunk(std::uint8_t type, std::size_t from = 0) const {
    for (std::size_t i = from; i < sent.size(); ++i) {
      if (std::ranges::find(sent[i], type) != sent[i].end()) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace quillbay::testing
