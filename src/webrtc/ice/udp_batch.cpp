#include "webrtc/ice/udp_batch.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

void UdpBatch::set_path(int fd, const sockaddr_storage& remote, socklen_t remote_size) {
  flush();
  fd_ = fd;
  remote_ = remote;
  remote_size_ = remote_size;
}

void UdpBatch::clear_path() {
  flush();
  fd_ = -1;
}

void UdpBatch::add(const std::uint8_t* data, std::size_t size) {
  Run* run = runs_.empty() ? nullptr : &runs_.back();
  const bool fits = run != nullptr && gso_ && !run->closed && size <= run->segment && run->count < max_segments &&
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
  while (sent < messages.size()) {
    const int done = sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
    if (done > 0) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    // On a socket that reports closed ports, a pending report fails the
    // next send, which sends nothing and clears it.
    if (errno == EINTR || (is_reported_error(errno) && ++report_failures <= max_report_failures)) {
      continue;
    }
    if (gso_ && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) &&
        runs_[sent].count > 1) {
      // No GSO here: the rest goes one datagram at a time from now on.
      gso_ = false;
      std::vector<Run> runs(runs_.begin() + static_cast<std::ptrdiff_t>(sent), runs_.end());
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
      return;
    }
    break;  // a full socket buffer drops the rest; SCTP sends it again
  }
  runs_.clear();
  bytes_.clear();
  datagrams_ = 0;
}

}  // namespace quillbay::webrtc_detail
