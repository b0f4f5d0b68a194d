#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace quillbay::webrtc_detail {

// RFC 7983: DTLS records start with 20..63.
inline bool is_dtls(const std::uint8_t* data, std::size_t size) { return size > 0 && data[0] >= 20 && data[0] <= 63; }

// The selected direct pair's UDP socket, read with UDP GRO. The agent reads
// each of its sockets with g_socket_receive_message; this process defines
// that function too (gro_receiver.cpp), and serves a socket with a receiver
// only for a call shaped exactly as the agent's own read. GRO is switched on
// by the first such call: if the agent's reads never reach us (the linker
// kept the symbol to itself, libnice reads another way), it is never on and
// the agent reads the socket as it always did.
//
// Each buffer the kernel coalesced is split back into its datagrams. DTLS
// records from the selected remote are kept and handed to the sink only
// after the agent's read has returned: that read runs under the agent's
// lock, and nothing but the read may run there. Everything else (STUN above
// all: consent checks and their answers) goes to the agent one datagram at a
// time, exactly as its own read would have returned it.
//
// While it has a sink, the socket also reports closed ports
// (port_errors.hpp), from the agent's first read through us on: a report
// about the remote goes to the sink after the read, as records do, and no
// read error of a report reaches the agent, which would give the socket up
// for good.
class GroReceiver : public std::enable_shared_from_this<GroReceiver> {
 public:
  class Sink {
   public:
    virtual void gro_dtls(const std::uint8_t* data, std::size_t size) = 0;
    // The remote's port was reported closed (after the records read before).
    virtual void gro_remote_port_closed() = 0;

   protected:
    ~Sink() = default;
  };

  struct Datagram {
    sockaddr_storage from{};
    socklen_t from_size = 0;
    std::vector<std::uint8_t> bytes;
  };

  // Runs work once the agent's read has returned.
  using Defer = std::function<void(std::move_only_function<void()>)>;

  // The receiver of a socket, registered until the socket is finalized; null
  // where the process does not resolve g_socket_receive_message to ours.
  // Kept records are handed on by `defer`, by default at the end of the
  // network thread's round.
  static std::shared_ptr<GroReceiver> attach(GSocket* socket, Defer defer = {});

  // Where DTLS goes; with no sink or no remote, everything goes to the agent.
  void set_sink(Sink* sink) { sink_ = sink; }
  void set_remote(const sockaddr_storage& remote, socklen_t size);
  // No sink, no remote: from now on every datagram goes to the agent, and
  // records still kept are dropped; closed ports are no longer reported.
  // GRO stays on until the socket is gone: the kernel gives the segment size
  // only while it is on, so buffers it coalesced before would otherwise
  // reach the agent whole.
  void detach();
  // Whether closed ports of the remote are reported to the sink.
  bool watching_port_errors() const { return watching_port_errors_; }
  // Switches GRO on at the agent's first read through us; false where the
  // kernel refuses (the agent then reads the socket itself, as ever).
  bool arm();
  bool armed() const { return arming_ == Arming::armed; }

  // The agent's read (gro_receiver.cpp says which calls count as one): the
  // next datagram for it, reading the socket as needed;
  // G_IO_ERROR_WOULD_BLOCK when there is none, or after a round's worth of
  // reading so that the rest of the loop (the kept records first) gets its
  // turn.
  gssize receive_for_agent(GSocketAddress** address, GInputVector* vectors, gint num_vectors, gint* flags,
                           GError** error);

  explicit GroReceiver(int fd, Defer defer = {});

  // One read of the socket, routed; 0 or errno.
  int read_once();
  // Routes `size` bytes as if read at once: datagrams of `segment` bytes,
  // the last one possibly shorter (0: one datagram).
  void take(const std::uint8_t* data, std::size_t size, std::size_t segment, const sockaddr_storage& from,
            socklen_t from_size);
  std::optional<Datagram> next_for_agent();
  // Hands the kept records to the sink, in order.
  void deliver();

 private:
  enum class Arming { waiting, armed, refused };
  // A buffer as read, and where in it the records for the sink are.
  struct Read {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // offset, size
  };

  void route(std::size_t size, std::size_t segment, const sockaddr_storage& from, socklen_t from_size);
  void schedule_delivery();
  // Reads the reports queued on the socket; one about the remote is handed
  // on with the next delivery.
  void take_reports();

  int fd_;
  Defer defer_;
  Arming arming_ = Arming::waiting;
  Sink* sink_ = nullptr;
  std::optional<sockaddr_storage> remote_;
  socklen_t remote_size_ = 0;
  Read reading_;
  std::vector<Read> kept_;
  std::vector<Read> delivering_;
  std::vector<Read> spare_;
  bool delivery_scheduled_ = false;
  std::deque<Datagram> for_agent_;
  int reads_in_round_ = 0;
  bool watching_port_errors_ = false;
  bool remote_port_closed_ = false;
  bool too_big_logged_ = false;
};

}  // namespace quillbay::webrtc_detail
