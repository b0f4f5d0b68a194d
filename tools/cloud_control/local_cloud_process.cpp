#include "local_cloud_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "text/encoding.hpp"

extern char** environ;

namespace quillbay::local_cloud {
namespace {

constexpr auto ready_timeout = std::chrono::seconds(20);
constexpr auto stop_timeout = std::chrono::seconds(5);

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads one line (without its line feed) from `fd` before `deadline`.
Result<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure("the local cloud did not report ready in time");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return failure(errno_text("poll"));
    if (rc == 0) continue;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno_text("read"));
    if (n == 0) return failure("the local cloud exited before it was ready (see its standard error)");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool wait_with_deadline(pid_t pid, std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<ControlAnswer> control_request(std::uint16_t port, std::string_view method, std::string_view path,
                                      const std::string& body, std::chrono::seconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno_text("socket"));
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    auto message = errno_text("could not reach the local cloud's control endpoint");
    ::close(fd);
    return failure(message);
  }
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" +
                        "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + "Content-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n" + "Connection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto message = errno_text("could not send to the control endpoint");
      ::close(fd);
      return failure(message);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto message = errno_text("could not read from the control endpoint");
      ::close(fd);
      return failure(message);
    }
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = response.find("\r\n\r\n");
  ControlAnswer answer;
  if (response.size() < 12 || response.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos ||
      std::from_chars(response.data() + 9, response.data() + 12, answer.status).ptr != response.data() + 12) {
    return failure("malformed answer from the control endpoint: " + response);
  }
  answer.body = response.substr(head_end + 4);
  return answer;
}

nlohmann::json enrollment(const DeviceIdentity& identity, const Ed25519PrivateKey::PublicKey& public_key,
                          std::string_view account) {
  return {{"deviceId", identity.device_id},
          {"deviceKeyId", identity.device_key_id},
          {"name", identity.device_name},
          {"platform", std::string(platform_text(identity.platform))},
          {"publicKey", text::to_base64(public_key)},
          {"account", std::string(account)}};
}

VoidResult Process::start(std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(QUILLBAY_SOURCE_DIR) + "/tools/local-cloud/local_cloud.py"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Ends with this process even when it is killed.
  argv.push_back("--watch-stdin");

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return failure(errno_text("pipe"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    auto message = errno_text("pipe");
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return failure(message);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Signals as a fresh program has them, whatever this process blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    return failure(std::string("could not start /usr/bin/python3: ") + std::strerror(rc));
  }

  auto line = read_line(stdout_fd_, std::chrono::steady_clock::now() + ready_timeout);
  if (!line) {
    stop();
    return failure(line.error());
  }
  auto ready = nlohmann::json::parse(*line, nullptr, false);
  if (!ready.is_object() || ready.value("ready", false) != true || !ready["port"].is_number_unsigned() ||
      !ready["controlPort"].is_number_unsigned()) {
    stop();
    return failure("unexpected ready line from the local cloud: " + *line);
  }
  port_ = ready["port"].get<std::uint16_t>();
  control_port_ = ready["controlPort"].get<std::uint16_t>();
  return {};
}

void Process::stop() {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_with_deadline(pid_, stop_timeout)) {
      ::kill(pid_, SIGKILL);
      wait_with_deadline(pid_, stop_timeout);
    }
    pid_ = -1;
  }
  close_fd(stdout_fd_);
}

}  // namespace quillbay::local_cloud
