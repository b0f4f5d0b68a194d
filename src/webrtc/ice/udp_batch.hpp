#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillbay::webrtc_detail {

// Datagrams to one address on one UDP socket, gathered and sent together:
// runs of equal size as one UDP GSO send each, all of them in one sendmmsg.
// Falls back to one datagram per message where the kernel has no GSO.
//
// While it has a path, the socket ignores the path MTU the kernel learns
// from ICMP "fragmentation needed" (which anyone who knows the addresses can
// forge) and sends without DF: a datagram larger than the interface or a
// link on the way is fragmented rather than refused or dropped. Where the
// segments do not fit the interface, GSO is off for the rest of the path and
// the datagrams go one at a time, so that the kernel fragments them.
class UdpBatch {
 public:
  // Takes the socket over for `remote`; its path MTU setting is put back by
  // clear_path (or the next set_path).
  void set_path(int fd, const sockaddr_storage& remote, socklen_t remote_size);
  void clear_path();
  bool has_path() const { return fd_ >= 0; }

  void add(const std::uint8_t* data, std::size_t size);
  bool empty() const { return runs_.empty(); }
  std::size_t size() const { return datagrams_; }
  void flush();

  // Whether the runs go as one GSO send each (false once the kernel or the
  // path refused one).
  bool batching() const { return gso_ && segments_fit_; }

 private:
  struct Run {
    std::size_t offset = 0;   // into bytes_
    std::size_t segment = 0;  // every datagram but the last has this size
    std::size_t count = 0;
    std::size_t size = 0;  // bytes in all
    bool closed = false;   // ended by a shorter datagram
  };

  // Queues the runs from `first` on again (one datagram a message once GSO
  // is off) and sends them.
  void resend_from(std::size_t first);

  int fd_ = -1;
  sockaddr_storage remote_{};
  socklen_t remote_size_ = 0;
  bool gso_ = true;           // the kernel has GSO
  bool segments_fit_ = true;  // the path's interface takes the runs' segments
  int saved_mtu_discovery_ = -1;
  std::vector<std::uint8_t> bytes_;
  std::vector<Run> runs_;
  std::size_t datagrams_ = 0;
};

}  // namespace quillbay::webrtc_detail
