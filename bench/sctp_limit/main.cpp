// The ceiling of the data channel on this machine: usrsctp between two
// processes over UDP on loopback, with the transport's SCTP settings, GSO on
// send, GRO on receive and AES-128-GCM on every datagram (what DTLS adds to
// each record), but no ICE, no DTLS record layer and no data channel.
//
//   bench_sctp_limit [MiB]      (default 1024)
//
// Enters a private network namespace whose only address is 127.0.0.1
// (root is needed). Data goes in 16 KiB messages on one stream. Printed: MB/s
// and CPU seconds and peak RSS per side, in the lines bench/run reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usrsctp.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/private_network.hpp"
#include "webrtc/dtls/dtls.hpp"
#include "webrtc/ice/gro_receiver.hpp"
#include "webrtc/ice/udp_batch.hpp"
#include "webrtc/ice/udp_offload.hpp"
#include "webrtc/sctp/crc32c.hpp"
#include "webrtc/sctp/sctp.hpp"
#include "webrtc/sctp/window.hpp"

namespace {

using namespace quillbay::webrtc_detail;

constexpr std::size_t message_size = 16 * 1024;
constexpr std::uint16_t sctp_port = 5000;
// As the transport: a batch goes out at the end of a round or at 16.
constexpr std::size_t batch_datagrams = 16;
constexpr std::size_t header_size = 13 + 8;  // DTLS record header, explicit nonce
constexpr std::size_t tag_size = 16;

double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

long peak_rss_kib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

// One end: a UDP socket, a GCM key each way and an SCTP association.
class End final : public GroReceiver::Sink {
 public:
  void gro_remote_port_closed() override {}

  End(int fd, const sockaddr_in& peer, bool sender) : fd_(fd), sender_(sender), receiver_(fd) {
    sockaddr_storage remote{};
    std::memcpy(&remote, &peer, sizeof peer);
    batch_.set_path(fd, remote, sizeof peer);
    receiver_.set_remote(remote, sizeof peer);
    receiver_.set_sink(this);
    const int on = 1;
    setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal_, EVP_aes_128_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(open_, EVP_aes_128_gcm(), nullptr, key, nullptr);
  }
  ~End() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }

  bool start() {
    usrsctp_register_address(this);
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (socket_ == nullptr) {
      return false;
    }
    usrsctp_set_non_blocking(socket_, 1);
    if (!configure_sctp_socket(socket_)) {
      return false;
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(sctp_port);
    local.sconn_addr = this;
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return false;
    }
    const int done = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return done == 0 || errno == EINPROGRESS;
  }

  // SCTP's packet: sealed and batched.
  static int output(void* address, void* data, std::size_t size, std::uint8_t, std::uint8_t) {
    auto* self = static_cast<End*>(address);
    auto* packet = static_cast<std::uint8_t*>(data);
    std::memset(packet + 8, 0, 4);
    const std::uint32_t checksum = sctp_checksum(packet, size);
    std::memcpy(packet + 8, &checksum, 4);
    self->seal(packet, size);
    return 0;
  }

  void gro_dtls(const std::uint8_t* data, std::size_t size) override {
    if (size < header_size + tag_size) {
      return;
    }
    unsigned char iv[12] = {};
    std::memcpy(iv + 4, data + 13, 8);
    const std::size_t length = size - header_size - tag_size;
    plain_.resize(length);
    int out = 0;
    EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(open_, nullptr, &out, data, 13);
    EVP_DecryptUpdate(open_, plain_.data(), &out, data + header_size, static_cast<int>(length));
    EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, tag_size, const_cast<std::uint8_t*>(data + size - tag_size));
    if (EVP_DecryptFinal_ex(open_, plain_.data() + out, &out) != 1) {
      ++bad_;
      return;
    }
    usrsctp_conninput(this, plain_.data(), length, 0);
  }

  // Reads what came, sends what fits; true once the run is over.
  bool service(std::uint64_t messages) {
    for (int reads = 0; reads < 32; ++reads) {
      if (!read_socket()) {
        break;
      }
    }
    receiver_.deliver();
    if (sender_) {
      std::vector<std::uint8_t> message(message_size, 0x5a);
      sctp_sndinfo info{};
      info.snd_ppid = htonl(53);
      while (sent_ < messages) {
        if (usrsctp_sendv(socket_, message.data(), message.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO,
                          0) < 0) {
          break;
        }
        windows_.sent(message.size());
        ++sent_;
      }
    } else {
      for (;;) {
        sctp_rcvinfo info{};
        socklen_t info_size = sizeof info;
        unsigned int info_type = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = usrsctp_recvv(socket_, buffer_.data(), buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                                          &from_size, &info, &info_size, &info_type, &flags);
        if (got <= 0) {
          break;
        }
        if ((flags & MSG_NOTIFICATION) == 0) {
          received_ += static_cast<std::uint64_t>(got);
          windows_.received(static_cast<std::uint64_t>(got));
        }
      }
    }
    batch_.flush();
    return sender_ ? false : received_ >= messages * message_size;
  }

  void close() {
    if (socket_ != nullptr) {
      usrsctp_close(socket_);
      socket_ = nullptr;
    }
    batch_.flush();
    usrsctp_deregister_address(this);
  }

  void tick(unsigned elapsed_ms) { windows_.update(socket_, elapsed_ms); }
  int fd() const { return fd_; }
  std::uint64_t bad() const { return bad_; }

 private:
  void seal(const std::uint8_t* data, std::size_t size) {
    sealed_.resize(header_size + size + tag_size);
    std::uint8_t* record = sealed_.data();
    record[0] = 23;  // application data, as DTLS would send it
    record[1] = 0xfe;
    record[2] = 0xfd;
    std::memset(record + 3, 0, 10);
    ++sequence_;
    std::memcpy(record + 13, &sequence_, 8);
    unsigned char iv[12] = {};
    std::memcpy(iv + 4, &sequence_, 8);
    int out = 0;
    EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(seal_, nullptr, &out, record, 13);
    EVP_EncryptUpdate(seal_, record + header_size, &out, data, static_cast<int>(size));
    EVP_EncryptFinal_ex(seal_, record + header_size + out, &out);
    EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, tag_size, record + header_size + size);
    batch_.add(record, sealed_.size());
    if (batch_.size() >= batch_datagrams) {
      batch_.flush();
    }
  }

  bool read_socket() { return receiver_.read_once() == 0; }

  int fd_;
  bool sender_;
  GroReceiver receiver_;
  UdpBatch batch_;
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  struct socket* socket_ = nullptr;
  SctpWindows windows_;
  std::uint64_t sequence_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t bad_ = 0;
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> plain_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256 * 1024);
};

int udp_socket(sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  // As the transport sets them on the agent's sockets.
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  return fd;
}

// Runs one end until the run is over (the receiver) or the peer is gone
// (the sender, told by its pipe).
int run_end(int fd, const sockaddr_in& peer, bool sender, std::uint64_t messages, int done_fd) {
  usrsctp_init_nothreads(0, &End::output, nullptr);
  configure_sctp_stack();
  End end(fd, peer, sender);
  if (!end.start()) {
    std::fprintf(stderr, "bench_sctp_limit: could not start SCTP: %s\n", std::strerror(errno));
    return 1;
  }
  const double cpu_before = cpu_seconds();
  auto last_tick = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[2] = {{end.fd(), POLLIN, 0}, {done_fd, POLLIN, 0}};
    poll(fds, sender ? 2 : 1, 10);
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick).count();
    if (elapsed >= 10) {
      usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed));
      end.tick(static_cast<unsigned>(elapsed));
      last_tick += std::chrono::milliseconds(elapsed);
    }
    if (end.service(messages)) {
      break;
    }
    if (sender && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      break;
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  if (!sender) {
    std::string line = std::to_string(cpu) + " " + std::to_string(peak_rss_kib()) + " " + std::to_string(end.bad());
    if (write(done_fd, line.data(), line.size()) < 0) {
      return 1;
    }
  } else {
    std::printf("  sender   CPU %6.2f s  peak RSS %7.1f MiB\n", cpu, peak_rss_kib() / 1024.0);
  }
  end.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc >= 2 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t messages = mib * 1024 * 1024 / message_size;
  if (const std::string problem = quillbay::testing::enter_private_network(); !problem.empty()) {
    std::fprintf(stderr, "bench_sctp_limit: no private network namespace: %s (run as root)\n", problem.c_str());
    return 1;
  }
  sockaddr_in sender_address{};
  sockaddr_in receiver_address{};
  const int sender_fd = udp_socket(sender_address);
  const int receiver_fd = udp_socket(receiver_address);
  int done[2];
  if (sender_fd < 0 || receiver_fd < 0 || pipe(done) != 0) {
    std::fprintf(stderr, "bench_sctp_limit: no UDP sockets: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(done[0]);
    close(sender_fd);
    _exit(run_end(receiver_fd, sender_address, false, messages, done[1]));
  }
  close(done[1]);
  close(receiver_fd);
  std::printf("sctp limit: %llu MiB in %zu-byte messages, usrsctp over UDP with GSO, GRO and AES-128-GCM\n",
              static_cast<unsigned long long>(mib), message_size);
  // The sender stops when the receiver reports (or dies): its end of the pipe.
  const int sent = run_end(sender_fd, receiver_address, true, messages, done[0]);
  char report[256] = {};
  const ssize_t got = read(done[0], report, sizeof report - 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(child, &status, 0);
  double receiver_cpu = 0;
  long receiver_rss = 0;
  unsigned long long bad = 0;
  if (sent != 0 || got <= 0 || std::sscanf(report, "%lf %ld %llu", &receiver_cpu, &receiver_rss, &bad) != 3) {
    std::fprintf(stderr, "bench_sctp_limit: the receiver did not finish\n");
    return 1;
  }
  std::printf("  receiver CPU %6.2f s  peak RSS %7.1f MiB\n", receiver_cpu, receiver_rss / 1024.0);
  std::printf("  throughput  %.1f MB/s (%.1f s)%s\n", static_cast<double>(messages * message_size) / 1e6 / seconds,
              seconds, bad > 0 ? "; some datagrams failed their check" : "");
  return bad > 0 ? 1 : 0;
}
