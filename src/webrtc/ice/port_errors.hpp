#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace quillbay::webrtc_detail {

// Reports that a datagram's destination port is closed (ICMP
// port-unreachable), on an unconnected UDP socket. Linux gives them only to
// a socket with IP_RECVERR (IPV6_RECVERR for IPv6), in its error queue, and
// a report left there also makes the socket's next read or send fail
// (ECONNREFUSED, EHOSTUNREACH, ...). So they may be on only for a socket
// whose every read is ours, and a send that fails with one is sent again.

// Turns the reports on for the socket's family; false where it cannot.
bool watch_port_errors(int fd);
// Turns them off and drops whatever is queued, so that no read or send
// fails for a report that came before.
void unwatch_port_errors(int fd);

// Empties the error queue (or reads a bounded batch of it) and answers the
// destinations that were reported closed, in the order reported. Other
// reports (a host or network unreachable, a packet too big, local errors)
// are read and dropped: a host that is gone keeps its connection until the
// consent window ends it. The smallest MTU that a "packet too big" report
// among them named goes to `too_big_mtu` when given (0: none).
std::vector<sockaddr_storage> take_closed_port_reports(int fd, std::uint32_t* too_big_mtu = nullptr);

// Whether a read or send failed with the error of a report (what ICMP
// errors turn into) rather than for its own sake.
bool is_reported_error(int error);

}  // namespace quillbay::webrtc_detail
