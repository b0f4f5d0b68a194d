#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <gio/gio.h>

namespace quillbay::webrtc_detail {

// RFC 7983: DTLS records start with 20..63.
inline bool is_dtls(const std::uint8_t* data, std::size_t size) { return size > 0 && data[0] >= 20 && data[0] <= 63; }

// The selected direct pair's UDP socket, read with UDP GRO. The agent reads
// each of its sockets with g_socket_receive_message; for a socket with a
// receiver that read comes here instead (gro_receiver.cpp). Each buffer the
// kernel coalesced is split back into its datagrams: DTLS records from the
// selected remote go straight to the sink, everything else (STUN above all:
// consent checks and their answers) goes to the agent one datagram at a
// time, exactly as its own read would have returned it.
//
// Once the agent's reads of the socket are seen to come here, the socket
// also reports closed ports (port_errors.hpp): a report about the remote
// goes to the sink, and no read error of such a report reaches the agent,
// which would give the socket up for good.
class GroReceiver {
 public:
  class Sink {
   public:
    virtual void gro_dtls(const std::uint8_t* data, std::size_t size) = 0;
    // The remote's port was reported closed. Called inside the agent's
    // read: nothing may call into the agent from here.
    virtual void gro_remote_port_closed() = 0;

   protected:
    ~Sink() = default;
  };

  struct Datagram {
    sockaddr_storage from{};
    socklen_t from_size = 0;
    std::vector<std::uint8_t> bytes;
  };

  // The receiver of a socket, registered until the socket is finalized, with
  // GRO turned on; null where the kernel has no UDP GRO.
  static std::shared_ptr<GroReceiver> attach(GSocket* socket);

  // Where DTLS goes; with no sink or no remote, everything goes to the agent.
  void set_sink(Sink* sink) { sink_ = sink; }
  void set_remote(const sockaddr_storage& remote, socklen_t size);
  // GRO and the reports off, no sink, no remote. What the kernel coalesced
  // before is still split for the agent, until the socket is gone.
  void detach();
  // Whether closed ports of the remote are reported to the sink.
  bool watching_port_errors() const { return watching_port_errors_; }

  // Splits `size` bytes received at once into datagrams of `segment` bytes,
  // the last one possibly shorter (0: one datagram), and routes each.
  void take(const std::uint8_t* data, std::size_t size, std::size_t segment, const sockaddr_storage& from,
            socklen_t from_size);
  std::optional<Datagram> next_for_agent();

  // The agent's read: the next datagram for it, reading the socket as
  // needed; G_IO_ERROR_WOULD_BLOCK when there is none, or after a round's
  // worth of reading so that the rest of the loop gets its turn.
  gssize receive_for_agent(GSocketAddress** address, GInputVector* vectors, gint num_vectors, gint* flags,
                           GError** error);

  explicit GroReceiver(int fd);

  // One read of the socket, routed; 0 or errno.
  int read_once();

 private:
  // The reports queued on the socket; a report about the remote goes to the sink.
  void take_reports();

  int fd_;
  Sink* sink_ = nullptr;
  std::optional<sockaddr_storage> remote_;
  socklen_t remote_size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::deque<Datagram> for_agent_;
  int reads_in_round_ = 0;
  bool watching_port_errors_ = false;
};

}  // namespace quillbay::webrtc_detail
