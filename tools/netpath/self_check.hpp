#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "path_queue.hpp"

namespace netpath {

// UDP probes through the path on 127.0.0.1, answered by an echo with the
// probe's first 16 bytes: the round trip and the share of probes lost,
// there or back.
struct ProbeReport {
  int sent = 0;
  int answered = 0;
  double rtt_min_ms = 0;
  double rtt_median_ms = 0;
  double rtt_p90_ms = 0;
  double rtt_p95_ms = 0;
  double rtt_max_ms = 0;
  // The loss each way that explains the lost round trips.
  double loss_percent = 0;
};
constexpr int smallest_probe = 16;
// `count` probes of `probe_bytes` of UDP payload, `spacing_ms` apart; the
// answers are waited for up to three times `longest_rtt_ms` after the last.
// A `stop` that becomes non-zero ends the sending early.
quillbay::Result<ProbeReport> probe_path(int count, double spacing_ms, double longest_rtt_ms,
                                         int probe_bytes = smallest_probe,
                                         const volatile std::sig_atomic_t* stop = nullptr);

// Whether only the sending direction takes the router's rate limit: probes
// of 300 bytes (IP) that must go through `device`, and answers of 44 bytes
// that must pass it by, spaced to fit the rate.
struct PlacementReport {
  int sent = 0;
  int answered = 0;
  // Packets `device` passed on meanwhile.
  std::uint64_t through = 0;
  int probe_bytes = 0;
  int answer_bytes = 0;
};
quillbay::Result<PlacementReport> check_placement(const std::string& device, double rate_mbit, double rtt_ms);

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
