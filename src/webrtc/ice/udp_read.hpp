#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <span>

namespace quillbay::webrtc_detail {

// One read of a UDP socket that never blocks (recvmsg with MSG_DONTWAIT and
// `flags`, made again after EINTR): the bytes into `bytes`, the address into
// `from`, control messages into `control`. The byte count, or -1 with errno
// set; `message` keeps what the kernel said (flags, lengths, control
// messages), but no longer points at `bytes`.
inline ssize_t read_udp(int fd, int flags, iovec bytes, std::span<char> control, sockaddr_storage& from,
                        msghdr& message) {
  message = {};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = 0;
  do {
    got = recvmsg(fd, &message, flags | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  message.msg_iov = nullptr;
  message.msg_iovlen = 0;
  return got;
}

}  // namespace quillbay::webrtc_detail
