#include "webrtc/ice/port_errors.hpp"

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "webrtc/ice/udp_read.hpp"

namespace quillbay::webrtc_detail {
namespace {

// Reports read at once; what is left keeps the socket readable for the next round.
constexpr int reports_per_take = 64;

int family_of(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return AF_UNSPEC;
  }
  return local.ss_family;
}

bool set_reports(int fd, int on) {
  const int family = family_of(fd);
  if (family == AF_INET6) {
    // Also for IPv4 peers of a dual-stack socket, where the kernel allows it.
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    return setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
  }
  return family == AF_INET && setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
}

std::optional<sock_extended_err> report_of(const cmsghdr& header) {
  const bool v4 = header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_RECVERR;
  const bool v6 = header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_RECVERR;
  if ((!v4 && !v6) || header.cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
    return std::nullopt;
  }
  sock_extended_err report{};
  std::memcpy(&report, CMSG_DATA(&header), sizeof report);
  return report;
}

bool is_closed_port(const sock_extended_err& report) {
  return (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == ICMP_DEST_UNREACH &&
          report.ee_code == ICMP_PORT_UNREACH) ||
         (report.ee_origin == SO_EE_ORIGIN_ICMP6 && report.ee_type == ICMP6_DST_UNREACH &&
          report.ee_code == ICMP6_DST_UNREACH_NOPORT);
}

// ICMP "fragmentation needed" or ICMPv6 "packet too big"; the MTU it names is ee_info.
bool is_too_big(const sock_extended_err& report) {
  return (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == ICMP_DEST_UNREACH &&
          report.ee_code == ICMP_FRAG_NEEDED) ||
         (report.ee_origin == SO_EE_ORIGIN_ICMP6 && report.ee_type == ICMP6_PACKET_TOO_BIG);
}

}  // namespace

bool watch_port_errors(int fd) { return set_reports(fd, 1); }

void unwatch_port_errors(int fd) {
  // Turning them off empties the queue but leaves the socket's pending
  // error, which only reading SO_ERROR clears; nothing sets it afterwards.
  set_reports(fd, 0);
  int pending = 0;
  socklen_t size = sizeof pending;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
}

bool is_reported_error(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:  // a packet too big for the path
      return true;
    default:
      return false;
  }
}

std::vector<sockaddr_storage> take_closed_port_reports(int fd, std::uint32_t* too_big_mtu) {
  std::vector<sockaddr_storage> closed;
  if (too_big_mtu != nullptr) {
    *too_big_mtu = 0;
  }
  for (int i = 0; i < reports_per_take; ++i) {
    sockaddr_storage destination{};
    std::uint8_t payload[64];
    alignas(cmsghdr) char control[512];
    msghdr message{};
    if (read_udp(fd, MSG_ERRQUEUE, {payload, sizeof payload}, control, destination, message) < 0) {
      break;
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      continue;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      const auto report = report_of(*header);
      if (!report) {
        continue;
      }
      if (is_too_big(*report) && too_big_mtu != nullptr && (*too_big_mtu == 0 || report->ee_info < *too_big_mtu)) {
        *too_big_mtu = report->ee_info;
      }
      if (is_closed_port(*report) && message.msg_namelen > 0) {
        closed.push_back(destination);
        break;
      }
    }
  }
  return closed;
}

}  // namespace quillbay::webrtc_detail
