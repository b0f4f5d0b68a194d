#include "webrtc/ice/udp_batch.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.hpp"
#include "webrtc/ice/port_errors.hpp"
#include "webrtc/ice/udp_offload.hpp"

namespace quillbay::webrtc_detail {
namespace {

// The kernel takes at most 64 segments and 64 KiB in one GSO send.
constexpr std::size_t max_segments = 64;
constexpr std::size_t max_run_bytes = 60000;
constexpr std::size_t max_runs = 64;
constexpr std::size_t max_bytes = 1 << 20;
// Sends of one flush failed by errors reported for earlier datagrams (each
// failure clears one), before the rest of the batch is dropped.
constexpr int max_report_failures = 8;

// The path MTU option of the socket's family.
struct MtuOption {
  int level = -1;
  int name = 0;
  int ignore_path = 0;  // interface MTU only, ICMP ignored, no DF
};

MtuOption mtu_option(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return {};
  }
  if (local.ss_family == AF_INET) {
    return {IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_OMIT};
  }
  if (local.ss_family == AF_INET6) {
    return {IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_OMIT};
  }
  return {};
}

// Sets the socket to ignore the path MTU; the setting it had, or -1.
int ignore_path_mtu(int fd) {
  const MtuOption option = mtu_option(fd);
  int saved = -1;
  socklen_t size = sizeof saved;
  if (option.level < 0 || getsockopt(fd, option.level, option.name, &saved, &size) != 0 ||
      setsockopt(fd, option.level, option.name, &option.ignore_path, sizeof option.ignore_path) != 0) {
    return -1;
  }
  return saved;
}

void restore_path_mtu(int fd, int saved) {
  const MtuOption option = mtu_option(fd);
  if (saved >= 0 && option.level >= 0) {
    setsockopt(fd, option.level, option.name, &saved, sizeof saved);
  }
}

}  // namespace

void UdpBatch::set_path(int fd, const sockaddr_storage& remote, socklen_t remote_size) {
  clear_path();
  fd_ = fd;
  remote_ = remote;
  remote_size_ = remote_size;
  segments_fit_ = true;
  saved_mtu_discovery_ = ignore_path_mtu(fd);
}

void UdpBatch::clear_path() {
  flush();
  if (fd_ >= 0) {
    restore_path_mtu(fd_, saved_mtu_discovery_);
  }
  saved_mtu_discovery_ = -1;
  fd_ = -1;
}

void UdpBatch::add(const std::uint8_t* data, std::size_t size) {
  Run* run = runs_.empty() ? nullptr : &runs_.back();
  const bool fits = run != nullptr && batching() && !run->closed && size <= run->segment && run->count < max_segments &&
                    run->size + size <= max_run_bytes;
  if (bytes_.size() + size > max_bytes) {
    flush();
    run = nullptr;
  }
  if (!fits || run == nullptr) {
    if (runs_.size() == max_runs) {
      flush();
    }
    runs_.push_back({bytes_.size(), size, 0, 0, false});
    run = &runs_.back();
  }
  bytes_.insert(bytes_.end(), data, data + size);
  ++run->count;
  ++datagrams_;
  run->size += size;
  run->closed = size < run->segment;
}

void UdpBatch::flush() {
  if (runs_.empty()) {
    return;
  }
  if (fd_ < 0) {
    runs_.clear();
    bytes_.clear();
    datagrams_ = 0;
    return;
  }
  constexpr std::size_t control_size = CMSG_SPACE(sizeof(std::uint16_t));
  std::vector<mmsghdr> messages(runs_.size());
  std::vector<iovec> vectors(runs_.size());
  std::vector<std::uint8_t> control(runs_.size() * control_size);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const Run& run = runs_[i];
    vectors[i] = {bytes_.data() + run.offset, run.size};
    msghdr& header = messages[i].msg_hdr;
    header = {};
    header.msg_name = &remote_;
    header.msg_namelen = remote_size_;
    header.msg_iov = &vectors[i];
    header.msg_iovlen = 1;
    if (run.count > 1) {
      header.msg_control = control.data() + i * control_size;
      header.msg_controllen = control_size;
      cmsghdr* segment = CMSG_FIRSTHDR(&header);
      segment->cmsg_level = IPPROTO_UDP;
      segment->cmsg_type = UDP_SEGMENT;
      segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(run.segment);
      std::memcpy(CMSG_DATA(segment), &size, sizeof size);
    }
  }
  std::size_t sent = 0;
  int report_failures = 0;
  int size_failures = 0;
  while (sent < messages.size()) {
    const int done = sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
    if (done > 0) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    const int error = errno;
    const bool gso_run = batching() && runs_[sent].count > 1;
    // Segments larger than the interface takes fail every GSO send with
    // EMSGSIZE; a pending report of a packet too big fails one send only.
    if (error == EMSGSIZE && gso_run && ++size_failures > 1) {
      segments_fit_ = false;
      log::preformatted.error("[peer-connection] datagrams of " + std::to_string(runs_[sent].segment) +
                              " bytes are larger than the network interface to the peer takes in one piece: they go "
                              "one at a time from now on, in fragments");
      resend_from(sent);
      return;
    }
    // On a socket that reports closed ports, a pending report fails the
    // next send, which sends nothing and clears it.
    if (error == EINTR || (is_reported_error(error) && ++report_failures <= max_report_failures)) {
      continue;
    }
    if (gso_run && (error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP)) {
      // No GSO here: the rest goes one datagram at a time from now on.
      gso_ = false;
      resend_from(sent);
      return;
    }
    break;  // a full socket buffer drops the rest; SCTP sends it again
  }
  runs_.clear();
  bytes_.clear();
  datagrams_ = 0;
}

void UdpBatch::resend_from(std::size_t first) {
  std::vector<Run> runs(runs_.begin() + static_cast<std::ptrdiff_t>(first), runs_.end());
  std::vector<std::uint8_t> bytes = std::move(bytes_);
  runs_.clear();
  bytes_.clear();
  datagrams_ = 0;
  for (const Run& run : runs) {
    std::size_t at = run.offset;
    for (std::size_t k = 0; k < run.count; ++k) {
      const std::size_t size = k + 1 < run.count ? run.segment : run.offset + run.size - at;
      add(bytes.data() + at, size);
      at += size;
    }
  }
  flush();
}

}  // namespace quillbay::webrtc_detail
