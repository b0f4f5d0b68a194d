#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillbay::webrtc_detail {

// Datagrams to one address on one UDP socket, gathered and sent together:
// runs of equal size as one UDP GSO send each, all of them in one sendmmsg.
// Falls back to one datagram per message where the kernel has no GSO.
class UdpBatch {
 public:
  void set_path(int fd, const sockaddr_storage& remote, socklen_t remote_size);
  void clear_path();
  bool has_path() const { return fd_ >= 0; }

  void add(const std::uint8_t* data, std::size_t size);
  bool empty() const { return runs_.empty(); }
  std::size_t size() const { return datagrams_; }
  void flush();

 private:
  struct Run {
    std::size_t offset = 0;   // into bytes_
    std::size_t segment = 0;  // every datagram but the last has this size
    std::size_t count = 0;
    std::size_t size = 0;  // bytes in all
    bool closed = false;   // ended by a shorter datagram
  };

  int fd_ = -1;
  sockaddr_storage remote_{};
  socklen_t remote_size_ = 0;
  bool gso_ = true;
  std::vector<std::uint8_t> bytes_;
  std::vector<Run> runs_;
  std::size_t datagrams_ = 0;
};

}  // namespace quillbay::webrtc_detail
