#include "self_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace netpath {
namespace {

using quillbay::failure;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // Bound to a free port of 127.0.0.1; answers the port, or 0.
  std::uint16_t bind_loopback() {
    sockaddr_in address = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  bool connect_to(std::uint16_t port) {
    sockaddr_in address = loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void buffers(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  int fd_;
};

struct Probe {
  std::uint32_t sequence;
  std::int64_t sent_ns;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

quillbay::Result<ProbeReport> probe_path(int count, double spacing_ms, double longest_rtt_ms, int probe_bytes,
                                         const volatile std::sig_atomic_t* stop) {
  Socket prober;
  Socket echo;
  const std::uint16_t echo_port = echo.bind_loopback();
  if (prober.bind_loopback() == 0 || echo_port == 0 || !prober.connect_to(echo_port)) {
    return failure(std::string("self-check sockets: ") + std::strerror(errno));
  }
  std::atomic<bool> done{false};
  std::thread echoing([&] {
    // A longer probe is cut to its first bytes here, and answered with them.
    char buffer[smallest_probe];
    while (!done.load()) {
      pollfd p{echo.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(echo.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n > 0) ::sendto(echo.fd(), buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });

  static_assert(sizeof(Probe) == smallest_probe);
  std::vector<char> datagram(static_cast<std::size_t>(std::max(probe_bytes, smallest_probe)), 0);
  std::vector<double> rtts;
  std::vector<bool> seen(static_cast<std::size_t>(count), false);
  const auto spacing_ns = static_cast<std::int64_t>(spacing_ms * 1e6);
  // Answers are waited for up to three round trips after the last probe.
  const auto answer_wait_ns = static_cast<std::int64_t>((3 * longest_rtt_ms + 200) * 1e6);
  const std::int64_t start = now_ns();
  std::int64_t end = start + spacing_ns * (count - 1) + answer_wait_ns;
  int sent = 0;
  for (std::int64_t now = now_ns(); now < end && static_cast<int>(rtts.size()) < count; now = now_ns()) {
    if (stop != nullptr && *stop != 0 && count > sent) {
      count = sent;
      end = std::min(end, now + answer_wait_ns);
      continue;
    }
    if (sent < count && now >= start + spacing_ns * sent) {
      const Probe probe{static_cast<std::uint32_t>(sent), now};
      std::memcpy(datagram.data(), &probe, sizeof probe);
      if (::send(prober.fd(), datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) ++sent;
      continue;
    }
    const std::int64_t next = sent < count ? start + spacing_ns * sent : end;
    pollfd p{prober.fd(), POLLIN, 0};
    const std::int64_t wait_ns = std::max<std::int64_t>(next - now, 0);
    const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    if (::ppoll(&p, 1, &timeout, nullptr) <= 0) continue;
    Probe answer{};
    while (::recv(prober.fd(), &answer, sizeof answer, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof answer)) {
      if (answer.sequence < seen.size() && !seen[answer.sequence]) {
        seen[answer.sequence] = true;
        rtts.push_back(static_cast<double>(now_ns() - answer.sent_ns) / 1e6);
      }
    }
  }
  done.store(true);
  echoing.join();

  ProbeReport report;
  report.sent = sent;
  report.answered = static_cast<int>(rtts.size());
  report.rtt_min_ms = percentile(rtts, 0);
  report.rtt_median_ms = percentile(rtts, 0.5);
  report.rtt_p90_ms = percentile(rtts, 0.9);
  report.rtt_p95_ms = percentile(rtts, 0.95);
  report.rtt_max_ms = percentile(rtts, 1);
  if (sent > 0) {
    const double through = static_cast<double>(report.answered) / sent;
    report.loss_percent = 100.0 * (1.0 - std::sqrt(through));
  }
  return report;
}

std::string judge(const ProbeReport& report, double rtt_ms, double loss_percent) {
  std::string off;
  if (report.answered == 0 || std::abs(report.rtt_median_ms - rtt_ms) > std::max(1.0, 0.1 * rtt_ms)) {
    off += "round trip";
  }
  const double n = report.sent;
  const double p = loss_percent / 100.0;
  const double q = 1.0 - (1.0 - p) * (1.0 - p);
  const double lost = n - report.answered;
  if (std::abs(lost - q * n) > 4.0 * std::sqrt(n * q * (1.0 - q)) + 1.0) off += off.empty() ? "loss" : " and loss";
  return off.empty() ? "ok" : off + " OFF";
}

quillbay::Result<PlacementReport> check_placement(const std::string& device, double rate_mbit, double rtt_ms) {
  constexpr int count = 20;
  constexpr int headers = 28;  // IPv4 and UDP
  constexpr int probe_bytes = 300 - headers;
  // /proc/net/dev is this namespace's (/sys/class/net may be another's):
  // a device's received bytes and packets come first, then six more
  // fields, then its sent bytes and packets.
  const auto read_counter = [&]() -> std::optional<std::uint64_t> {
    std::ifstream in("/proc/net/dev");
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream name(line.substr(0, colon));
      std::string found;
      if (!(name >> found) || found != device) continue;
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t value = 0;
      for (int i = 0; i < 10 && fields >> value; ++i) {
      }
      if (fields) return value;
    }
    return std::nullopt;
  };
  const auto before = read_counter();
  if (!before) return failure("cannot read " + device + "'s counters in /proc/net/dev");
  // Two probes' time at the rate apart, so that none waits in the queue.
  const double spacing_ms = std::max(5.0, 2 * 300 * 8 / (rate_mbit * 1e3));
  const auto report = probe_path(count, spacing_ms, rtt_ms, probe_bytes);
  if (!report) return failure(report.error());
  const auto after = read_counter();
  if (!after) return failure("cannot read " + device + "'s counters in /proc/net/dev");
  return PlacementReport{report->sent, report->answered, *after - *before, probe_bytes + headers,
                         smallest_probe + headers};
}

quillbay::Result<double> measure_ceiling(const PathQueue& queue, double seconds) {
  Socket sender;
  Socket receiver;
  const std::uint16_t port = receiver.bind_loopback();
  if (port == 0 || !sender.connect_to(port)) return failure(std::string("ceiling sockets: ") + std::strerror(errno));
  receiver.buffers(64 << 20);
  sender.buffers(8 << 20);
  std::atomic<bool> done{false};
  std::thread draining([&] {
    constexpr int batch = 64;
    static char buffers[batch][2048];
    iovec io[batch];
    mmsghdr messages[batch];
    for (int i = 0; i < batch; ++i) {
      io[i] = {buffers[i], sizeof buffers[i]};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &io[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!done.load()) {
      pollfd p{receiver.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) ::recvmmsg(receiver.fd(), messages, batch, MSG_DONTWAIT, nullptr);
    }
  });

  constexpr int batch = 32;
  static char payload[1200];
  iovec io{payload, sizeof payload};
  mmsghdr messages[batch];
  for (auto& message : messages) {
    message = {};
    message.msg_hdr.msg_iov = &io;
    message.msg_hdr.msg_iovlen = 1;
  }
  // The first 0.2 s fill the queue; the rate is taken after that.
  const std::int64_t start = now_ns();
  const std::int64_t measure_from = start + 200'000'000;
  const std::int64_t end = measure_from + static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t passed_at_start = 0;
  std::int64_t started = 0;
  for (std::int64_t now = start; now < end; now = now_ns()) {
    if (started == 0 && now >= measure_from) {
      passed_at_start = queue.counters().passed;
      started = now;
    }
    if (::sendmmsg(sender.fd(), messages, batch, MSG_DONTWAIT) < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  const double rate =
      static_cast<double>(queue.counters().passed - passed_at_start) / (static_cast<double>(now_ns() - started) / 1e9);
  // What is still queued drains before the path is set up.
  for (int i = 0; i < 500 && (queue.counters().held > 0 || read_kernel_queue(queue.number()).waiting > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done.store(true);
  draining.join();
  return rate;
}

KernelQueue read_kernel_queue(std::uint16_t queue_number) {
  // queue number, peer port id, waiting, copy mode, copy range, queue
  // dropped, user dropped, last id, 1
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned number = 0;
    std::uint64_t port = 0, waiting = 0, mode = 0, range = 0, queue_dropped = 0, user_dropped = 0;
    if (fields >> number >> port >> waiting >> mode >> range >> queue_dropped >> user_dropped &&
        number == queue_number) {
      return {waiting, queue_dropped, user_dropped};
    }
  }
  return {};
}

}  // namespace netpath
