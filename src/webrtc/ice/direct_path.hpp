#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webrtc/ice/gro_receiver.hpp"
#include "webrtc/ice/udp_batch.hpp"

typedef struct _GSocket GSocket;

namespace quillbay::webrtc_detail {

// The selected pair's own UDP socket, while that pair is direct (no relay,
// no TCP). Datagrams go out in batches, at the end of the network thread's
// round or once a batch is full, so that acknowledgements need not wait for
// a whole burst; they come in through the GRO receiver once the agent's
// reads of the socket reach it, and so do reports that the remote's port is
// closed. Without a direct path the agent sends and receives everything.
// Network thread only.
class DirectPath : public std::enable_shared_from_this<DirectPath> {
 public:
  // What the receiver takes from the remote goes to `sink`.
  explicit DirectPath(GroReceiver::Sink& sink) : sink_(sink) {}
  ~DirectPath();
  DirectPath(const DirectPath&) = delete;
  DirectPath& operator=(const DirectPath&) = delete;

  // Takes over the reference to `socket` and sends to `remote` through it.
  void open(GSocket* socket, const sockaddr_storage& remote, socklen_t remote_size);
  // Sends what is queued and lets the socket go.
  void close();

  // Queues a datagram; false without a direct path (the agent sends it then).
  bool send(const std::uint8_t* data, std::size_t size);
  // Whether a probe can be answered: closed ports of the remote are reported.
  bool can_probe() const { return receiver_ && receiver_->watching_port_errors(); }
  // Sends a STUN binding indication (the ICE keepalive) at once, after what
  // is queued: a live peer ignores it, a closed port answers it with a report.
  void probe();

 private:
  void flush();

  GroReceiver::Sink& sink_;
  GSocket* socket_ = nullptr;
  std::shared_ptr<GroReceiver> receiver_;
  UdpBatch datagrams_;
  bool flush_scheduled_ = false;
};

}  // namespace quillbay::webrtc_detail
