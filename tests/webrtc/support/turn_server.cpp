#include "webrtc/support/turn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quillbay::testing {
namespace {

sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool accepts_tcp(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

unsigned free_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

TurnServer::TurnServer(std::optional<Tls> tls) {
  char pattern[] = "/tmp/qb-turn-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  directory_ = pattern;
  port_ = free_port();
  const auto config = directory_ / "turnserver.conf";
  {
    std::ofstream out(config);
    out << "listening-ip=127.0.0.1\n"
        << "relay-ip=127.0.0.1\n"
        << "listening-port=" << port_ << "\n"
        << "min-port=49152\nmax-port=65535\n"
        << "use-auth-secret\n"
        << "static-auth-secret=" << secret_ << "\n"
        << "realm=quillbay.test\n"
        << "fingerprint\n"
        << "allow-loopback-peers\n"
        << "no-dtls\nno-cli\nno-multicast-peers\n"
        << "userdb=" << (directory_ / "turndb").string() << "\n"
        << "pidfile=" << (directory_ / "turnserver.pid").string() << "\n"
        << "log-file=" << (directory_ / "turnserver.log").string() << "\n"
        << "simple-log\n";
    if (tls) {
      tls_port_ = free_port();
      out << "tls-listening-port=" << tls_port_ << "\n"
          << "cert=" << tls->certificate.string() << "\n"
          << "pkey=" << tls->key.string() << "\n";
    } else {
      out << "no-tls\n";
    }
  }
  std::vector<std::string> args = {"turnserver", "-c", config.string()};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = (directory_ / "turnserver.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start turnserver");
  }
  for (int i = 0; i < 100 && !accepts_tcp(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < 100 && tls_port_ != 0 && !accepts_tcp(tls_port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!accepts_tcp(port_) || (tls_port_ != 0 && !accepts_tcp(tls_port_))) {
    throw std::runtime_error("turnserver did not start listening");
  }
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

TurnServer::Credentials TurnServer::credentials(long lifetime_seconds, const std::string& secret) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Credentials result;
  result.username = std::to_string(now + lifetime_seconds) + ":quillbay-test";
  const std::string& key = secret.empty() ? secret_ : secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(result.username.data()), result.username.size(), digest, &length);
  std::string encoded(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  result.credential = encoded;
  return result;
}

}  // namespace quillbay::testing
