#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "path_queue.hpp"

namespace netpath {

// UDP probes through the path on 127.0.0.1, answered by an echo: the
// round trip and the share of probes lost, there or back.
struct ProbeReport {
  int sent = 0;
  int answered = 0;
  double rtt_min_ms = 0;
  double rtt_median_ms = 0;
  double rtt_p90_ms = 0;
  // The loss each way that explains the lost round trips.
  double loss_percent = 0;
};
quillbay::Result<ProbeReport> probe_path(int count, double spacing_ms, double longest_rtt_ms);

// Whether the probes match the path: the median round trip within 1 ms or
// 10 % of `rtt_ms`, the lost round trips within four standard deviations
// of what `loss_percent` each way loses. Says which of the two is off.
std::string judge(const ProbeReport& report, double rtt_ms, double loss_percent);

// Packets per second that `queue` passes, at zero delay and no loss, while
// one socket floods another with 1200-byte datagrams for `seconds`.
quillbay::Result<double> measure_ceiling(const PathQueue& queue, double seconds);

// The kernel's side of a netfilter queue (/proc/net/netfilter/nfnetlink_queue).
struct KernelQueue {
  std::uint64_t waiting = 0;
  // Dropped for want of room in the queue, and for want of room in our
  // socket's buffer.
  std::uint64_t queue_dropped = 0;
  std::uint64_t user_dropped = 0;
};
KernelQueue read_kernel_queue(std::uint16_t queue_number);

}  // namespace netpath
