// One TCP stream from this process to itself through 127.0.0.1, with the
// congestion control set on the socket (TCP_CONGESTION): the reference
// that bench/paths sets send_file against on each emulated path.
//
//   bench_tcp_stream CONGESTION PORT SECONDS [--timeline]
//
// The sender writes for SECONDS, then closes; the rate is the bytes the
// receiver read from the connect to the end of the stream. Printed:
//   tcp cubic: 35.4 MB/s (531.0 MB in 15.00 s), 812 segments sent again, rtt 4.1 ms
// With --timeline, then the bytes read so far at the connect and every
// 50 ms or more after it, on the monotonic clock that other processes share:
//   timeline 1234.567890 1048576
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tcp_stream: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  const bool timeline = argc == 5 && std::strcmp(argv[4], "--timeline") == 0;
  if (argc != 4 && !timeline) {
    std::fprintf(stderr, "usage: bench_tcp_stream CONGESTION PORT SECONDS [--timeline]\n");
    return 2;
  }
  const std::string congestion = argv[1];
  const unsigned port = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const double seconds = std::strtod(argv[3], nullptr);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
    die("listen on 127.0.0.1:" + std::to_string(port));
  }

  std::atomic<std::uint64_t> received{0};
  Clock::time_point ended;
  // Read by the receiver only, until it is joined.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> samples;
  std::thread receiver([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) die("accept");
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(connection, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      received.store(total, std::memory_order_relaxed);
      if (timeline) {
        const auto now = Clock::now();
        if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(50)) {
          samples.emplace_back(now, total);
        }
      }
    }
    ended = Clock::now();
    if (timeline) samples.emplace_back(ended, total);
    ::close(connection);
  });

  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::setsockopt(sender, IPPROTO_TCP, TCP_CONGESTION, congestion.c_str(),
                   static_cast<socklen_t>(congestion.size())) != 0) {
    die("TCP_CONGESTION " + congestion);
  }
  char chosen[16] = {};
  socklen_t chosen_size = sizeof chosen;
  ::getsockopt(sender, IPPROTO_TCP, TCP_CONGESTION, chosen, &chosen_size);
  const auto start = Clock::now();
  if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  std::vector<char> block(256 << 10, 'x');
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < stop) {
    const ssize_t n = ::write(sender, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("write");
  }
  tcp_info info{};
  socklen_t info_size = sizeof info;
  ::getsockopt(sender, IPPROTO_TCP, TCP_INFO, &info, &info_size);
  ::shutdown(sender, SHUT_WR);
  receiver.join();
  ::close(sender);
  ::close(listener);

  const double elapsed = std::chrono::duration<double>(ended - start).count();
  const double megabytes = static_cast<double>(received.load()) / 1e6;
  // Three digits or more, for slow links too.
  const double rate = megabytes / elapsed;
  const int decimals = rate < 1 ? 3 : rate < 10 ? 2 : 1;
  std::printf("tcp %s: %.*f MB/s (%.1f MB in %.2f s), %u segments sent again, rtt %.1f ms\n", chosen, decimals, rate,
              megabytes, elapsed, info.tcpi_total_retrans, static_cast<double>(info.tcpi_rtt) / 1000.0);
  if (timeline) {
    const auto seconds_of = [](Clock::time_point t) {
      return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    std::printf("timeline %.6f 0\n", seconds_of(start));
    for (const auto& [when, bytes] : samples) {
      std::printf("timeline %.6f %llu\n", seconds_of(when), static_cast<unsigned long long>(bytes));
    }
  }
  return 0;
}
