#include "support/local_cloud.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillbay::testing {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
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

LocalCloud::LocalCloud(LocalCloudOptions options) : options_(std::move(options)) { start(); }

LocalCloud::~LocalCloud() { stop(); }

std::string LocalCloud::api_base_url() const { return "https://localhost:" + std::to_string(port_); }

std::string LocalCloud::signaling_url() const {
  return "wss://localhost:" + std::to_string(port_) + "/api/v1/signaling";
}

std::filesystem::path LocalCloud::dev_ca_file() {
  return std::filesystem::path(QUILLBAY_BINARY_DIR) / "certs" / "dev-ca.pem";
}

void LocalCloud::start() {
  error_.clear();
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(QUILLBAY_SOURCE_DIR) + "/tools/local-cloud/local_cloud.py",
      "--cert", options_.cert_file.string(), "--key", options_.key_file.string(),
      "--port", std::to_string(port_), "--control-port", std::to_string(control_port_),
      "--state", (folder_.path() / "state.json").string(),
      "--ice-ttl", std::to_string(options_.ice_ttl_seconds),
      "--ping-interval", std::to_string(options_.ping_interval_seconds), "--watch-stdin"};
  for (const auto& url : options_.stun_urls) argv.insert(argv.end(), {"--stun-url", url});
  for (const auto& url : options_.turn_urls) argv.insert(argv.end(), {"--turn-url", url});
  if (!options_.turn_secret.empty()) {
    // The secret goes through a private file, not the command line that every user can read.
    auto secret_file = folder_.path() / "turn-secret";
    int fd = ::open(secret_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, options_.turn_secret.data(), options_.turn_secret.size()) !=
                      static_cast<ssize_t>(options_.turn_secret.size())) {
      error_ = errno_text("could not write the TURN secret file");
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    argv.insert(argv.end(), {"--turn-secret-file", secret_file.string()});
  }

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    error_ = errno_text("pipe");
    return;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = errno_text("pipe");
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("could not start /usr/bin/python3: ") + std::strerror(rc);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    return;
  }

  auto line = read_line(stdout_fd_, std::chrono::steady_clock::now() + kReadyTimeout);
  if (!line) {
    error_ = line.error();
    stop();
    return;
  }
  auto ready = nlohmann::json::parse(*line, nullptr, false);
  if (!ready.is_object() || ready.value("ready", false) != true || !ready["port"].is_number_unsigned() ||
      !ready["controlPort"].is_number_unsigned()) {
    error_ = "unexpected ready line from the local cloud: " + *line;
    stop();
    return;
  }
  port_ = ready["port"].get<std::uint16_t>();
  control_port_ = ready["controlPort"].get<std::uint16_t>();
}

void LocalCloud::stop() {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_with_deadline(pid_, kStopTimeout)) {
      ::kill(pid_, SIGKILL);
      wait_with_deadline(pid_, kStopTimeout);
    }
    pid_ = -1;
  }
  close_fd(stdout_fd_);
}

VoidResult LocalCloud::restart() {
  if (pid_ <= 0) return failure("the local cloud is not running");
  stop();
  start();
  if (!error_.empty()) return failure(error_);
  return {};
}

Result<ControlAnswer> LocalCloud::control(std::string_view method, std::string_view path,
                                          const std::string& body) {
  if (pid_ <= 0) return failure("the local cloud is not running");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno_text("socket"));
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(control_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    auto message = errno_text("could not connect to the local cloud's control endpoint");
    ::close(fd);
    return failure(message);
  }
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" +
                        "Host: 127.0.0.1:" + std::to_string(control_port_) + "\r\n" +
                        "Content-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                        "Connection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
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
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos || response.size() < 12) {
    return failure("malformed answer from the control endpoint: " + response);
  }
  ControlAnswer answer;
  answer.status = std::stoi(response.substr(9, 3));
  answer.body = response.substr(head_end + 4);
  return answer;
}

Result<nlohmann::json> LocalCloud::control_json(std::string_view method, std::string_view path,
                                                const std::string& body) {
  auto answer = control(method, path, body);
  if (!answer) return failure(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return failure(std::string(method) + " " + std::string(path) + " answered " +
                   std::to_string(answer->status) + ": " + answer->body);
  }
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return failure("the control endpoint answered no JSON: " + answer->body);
  return value;
}

VoidResult LocalCloud::enroll(const DeviceIdentity& identity, const Ed25519PrivateKey::PublicKey& public_key,
                              std::string_view account) {
  nlohmann::json body = {{"deviceId", identity.device_id},
                         {"deviceKeyId", identity.device_key_id},
                         {"name", identity.device_name},
                         {"platform", std::string(platform_text(identity.platform))},
                         {"publicKey", base64(public_key.data(), public_key.size())},
                         {"account", std::string(account)}};
  auto answer = control_json("POST", "/devices", body.dump());
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult LocalCloud::enroll(const DeviceCredentials& credentials, std::string_view account) {
  return enroll(credentials.identity, credentials.signing_key.public_key(), account);
}

VoidResult LocalCloud::revoke(std::string_view device_id) {
  auto answer = control_json("POST", "/devices/revoke", nlohmann::json{{"deviceId", device_id}}.dump());
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult LocalCloud::remove(std::string_view device_id) {
  auto answer = control_json("POST", "/devices/remove", nlohmann::json{{"deviceId", device_id}}.dump());
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult LocalCloud::set_switch(const nlohmann::json& behaviour) {
  auto answer = control_json("POST", "/switches", behaviour.dump());
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult LocalCloud::clear_switches() {
  auto answer = control_json("DELETE", "/switches");
  if (!answer) return failure(answer.error());
  return {};
}

Result<nlohmann::json> LocalCloud::devices() { return control_json("GET", "/devices"); }

Result<nlohmann::json> LocalCloud::requests() { return control_json("GET", "/requests"); }

VoidResult LocalCloud::clear_requests() {
  auto answer = control_json("DELETE", "/requests");
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult LocalCloud::wait_until_online(std::string_view device_id, bool online,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto table = devices();
    if (!table) return failure(table.error());
    for (const auto& device : (*table)["devices"]) {
      if (device["deviceId"] == device_id && device["online"] == online) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure("device " + std::string(device_id) + (online ? " did not come online" : " stayed online"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quillbay::testing
