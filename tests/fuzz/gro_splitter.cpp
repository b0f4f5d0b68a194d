// Buffers as a GRO socket hands them over, split back into their datagrams
// and routed, against the rules written apart: every buffer is cut into
// pieces of the segment size (the last one possibly shorter; segment 0: one
// piece); a piece from the selected remote that starts with 20..63 (a DTLS
// record) goes to the sink, every other piece to the agent, each with its
// sender; both keep the order of arrival, nothing is lost, changed or
// invented; and once the receiver is let go, kept records are dropped and
// everything goes to the agent.
//
// The input is a series of reads, each a 5-byte header and its bytes:
//   segment (2 bytes, big-endian), length (2 bytes), flags (1 byte:
//   1 from the remote, 2 deliver after it, 4 let the receiver go before it),
// then `length` bytes (fewer at the end of the input).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <vector>

#include "fuzz/support/fuzz.hpp"
#include "webrtc/ice/gro_receiver.hpp"

namespace quillbay::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using webrtc_detail::GroReceiver;

sockaddr_storage loopback(std::uint16_t port) {
  sockaddr_storage storage{};
  auto& address = reinterpret_cast<sockaddr_in&>(storage);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return storage;
}

std::uint16_t port_of(const sockaddr_storage& storage) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

constexpr std::uint16_t remote_port = 5000;
constexpr std::uint16_t stranger_port = 6000;

struct Sink final : GroReceiver::Sink {
  void gro_dtls(const std::uint8_t* data, std::size_t size) override { records.emplace_back(data, data + size); }
  void gro_remote_port_closed() override { ++closed_ports; }
  std::deque<Bytes> records;
  int closed_ports = 0;
};

}  // namespace

QB_FUZZ_TARGET(text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t left = text.size();

  Sink sink;
  GroReceiver receiver(-1, [](std::move_only_function<void()>) {});
  const sockaddr_storage remote = loopback(remote_port);
  const sockaddr_storage stranger = loopback(stranger_port);
  receiver.set_remote(remote, sizeof(sockaddr_in));
  receiver.set_sink(&sink);
  bool attached = true;

  std::deque<Bytes> expected_records;  // kept, not yet delivered
  struct Piece {
    std::uint16_t port;
    Bytes bytes;
  };
  std::deque<Piece> expected_for_agent;

  auto deliver_and_check = [&] {
    receiver.deliver();
    FUZZ_CHECK(sink.records.size() == expected_records.size(),
               sink.records.size() << " records delivered, " << expected_records.size() << " expected");
    for (std::size_t i = 0; i < expected_records.size(); ++i) {
      FUZZ_CHECK(sink.records[i] == expected_records[i], "record " << i << " differs");
    }
    sink.records.clear();
    expected_records.clear();
  };

  while (left >= 5) {
    const std::size_t segment = static_cast<std::size_t>(data[0] << 8 | data[1]);
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(data[2] << 8 | data[3]), left - 5);
    const std::uint8_t flags = data[4];
    const std::uint8_t* bytes = data + 5;
    data += 5 + length;
    left -= 5 + length;

    if ((flags & 4) != 0 && attached) {
      receiver.detach();
      attached = false;
      expected_records.clear();  // dropped, as if lost on the way
    }
    const bool from_remote = (flags & 1) != 0;
    receiver.take(bytes, length, segment, from_remote ? remote : stranger, sizeof(sockaddr_in));

    // The rules: pieces of `segment` bytes (all of it where it is 0).
    const std::size_t step = segment == 0 ? length : segment;
    for (std::size_t at = 0; at < length; at += step) {
      Bytes piece(bytes + at, bytes + std::min(length, at + step));
      const bool record = piece.front() >= 20 && piece.front() <= 63;
      if (attached && from_remote && record) {
        expected_records.push_back(std::move(piece));
      } else {
        expected_for_agent.push_back({from_remote ? remote_port : stranger_port, std::move(piece)});
      }
    }
    while (auto next = receiver.next_for_agent()) {
      FUZZ_CHECK(!expected_for_agent.empty(), "the agent got a datagram of " << next->bytes.size() << " bytes more");
      const Piece& expected = expected_for_agent.front();
      FUZZ_CHECK(next->bytes == expected.bytes,
                 "the agent got " << next->bytes.size() << " bytes, expected " << expected.bytes.size());
      FUZZ_CHECK(port_of(next->from) == expected.port && next->from_size == sizeof(sockaddr_in),
                 "from port " << port_of(next->from));
      expected_for_agent.pop_front();
    }
    FUZZ_CHECK(expected_for_agent.empty(), expected_for_agent.size() << " datagrams never reached the agent");
    if ((flags & 2) != 0) {
      deliver_and_check();
    }
  }
  deliver_and_check();
  FUZZ_CHECK(sink.closed_ports == 0, "a closed port was reported without a report");
}

}  // namespace quillbay::fuzz
