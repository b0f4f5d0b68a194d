/*
 * Runs the local cloud server as a child through local_cloud::Process and wraps its control
 * endpoint. start() builds the command line from the options, reusing the ports of an earlier run
 * so that URLs stay valid across restarts. The TURN secret goes into a 0600 file inside the
 * temporary folder. control_json turns transport errors, answers outside 2xx and non-JSON bodies
 * into failures. The device, switch and request helpers are single calls through it, and
 * wait_until_online polls the device table.
 */
#include "support/local_cloud.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quillbay::testing {

namespace {

// Reads errno when called, so it has to follow the failing call directly.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// A failed start does not throw; it leaves its reason in error_.
LocalCloud::LocalCloud(LocalCloudOptions options) : options_(std::move(options)) { start(); }

LocalCloud::~LocalCloud() { stop(); }

// Uses the name localhost, which the default development certificate is issued for.
std::string LocalCloud::api_base_url() const { return "https://localhost:" + std::to_string(port()); }

std::string LocalCloud::signaling_url() const {
  return "wss://localhost:" + std::to_string(port()) + "/api/v1/signaling";
}

std::filesystem::path LocalCloud::dev_ca_file() {
  return std::filesystem::path(QUILLBAY_BINARY_DIR) / "certs" / "dev-ca.pem";
}

void LocalCloud::start() {
  // Cleared so that a later start reports only its own outcome.
  error_.clear();
  std::vector<std::string> argv = {
      "--cert",          options_.cert_file.string(),
      "--key",           options_.key_file.string(),
      "--port",          std::to_string(process_.port() != 0 ? process_.port() : options_.port),
      "--control-port",  std::to_string(process_.control_port() != 0 ? process_.control_port() : options_.control_port),
      "--state",         (folder_.path() / "state.json").string(),
      "--ice-ttl",       std::to_string(options_.ice_ttl_seconds),
      "--ping-interval", std::to_string(options_.ping_interval_seconds)};
  // 0 adds no flag and leaves the server's own default.
  if (options_.pong_timeout_seconds > 0)
    argv.insert(argv.end(), {"--pong-timeout", std::to_string(options_.pong_timeout_seconds)});
  // Each URL gets its own repeated flag.
  for (const auto& url : options_.stun_urls) argv.insert(argv.end(), {"--stun-url", url});
  for (const auto& url : options_.turn_urls) argv.insert(argv.end(), {"--turn-url", url});
  if (!options_.turn_secret.empty()) {
    // The secret goes through a private file, not the command line that every user can read.
    auto secret_file = folder_.path() / "turn-secret";
    // O_TRUNC rewrites the file on every start; mode 0600 limits it to this user.
    int fd = ::open(secret_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, just like an error.
    if (fd < 0 || ::write(fd, options_.turn_secret.data(), options_.turn_secret.size()) !=
                      static_cast<ssize_t>(options_.turn_secret.size())) {
      error_ = errno_text("could not write the TURN secret file");
      if (fd >= 0) ::close(fd);
      // The server is not started without its secret.
      return;
    }
    ::close(fd);
    argv.insert(argv.end(), {"--turn-secret-file", secret_file.string()});
  }
  // On success error_ stays empty.
  if (auto started = process_.start(std::move(argv)); !started) error_ = started.error();
}

void LocalCloud::stop() { process_.stop(); }

VoidResult LocalCloud::restart() {
  // A pid of 0 or below means no running server.
  if (process_.pid() <= 0) return failure("the local cloud is not running");
  stop();
  return start_again();
}

VoidResult LocalCloud::start_again() {
  // Refuses while a server is running, so two processes never compete for the same ports.
  if (process_.pid() > 0) return failure("the local cloud is running");
  start();
  if (!error_.empty()) return failure(error_);
  return {};
}

Result<ControlAnswer> LocalCloud::control(std::string_view method, std::string_view path, const std::string& body) {
  if (process_.pid() <= 0) return failure("the local cloud is not running");
  // Plain HTTP to the control port, not the HTTPS API port.
  return local_cloud::control_request(process_.control_port(), method, path, body);
}

Result<nlohmann::json> LocalCloud::control_json(std::string_view method, std::string_view path,
                                                const std::string& body) {
  auto answer = control(method, path, body);
  if (!answer) return failure(answer.error());
  // Any status outside 200..299 fails with method, path, status and body; for example "GET
  // /devices answered 404: " followed by the body.
  if (answer->status < 200 || answer->status > 299) {
    return failure(std::string(method) + " " + std::string(path) + " answered " + std::to_string(answer->status) +
                   ": " + answer->body);
  }
  // With exceptions off, bad JSON yields a discarded value instead of a throw.
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return failure("the control endpoint answered no JSON: " + answer->body);
  return value;
}

VoidResult LocalCloud::enroll(const DeviceIdentity& identity, const Ed25519PrivateKey::PublicKey& public_key,
                              std::string_view account) {
  // The body comes from local_cloud::enrollment; the JSON answer is only checked, never read.
  auto answer = control_json("POST", "/devices", local_cloud::enrollment(identity, public_key, account).dump());
  if (!answer) return failure(answer.error());
  return {};
}

VoidResult LocalCloud::enroll(const DeviceCredentials& credentials, std::string_view account) {
  return enroll(credentials.identity, credentials.signing_key.public_key(), account);
}

VoidResult LocalCloud::revoke(std::string_view device_id) {
  // The body is {"deviceId": device_id}; remove uses the same shape on a different path.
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
  // DELETE carries an empty body.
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

VoidResult LocalCloud::wait_until_online(std::string_view device_id, bool online, std::chrono::milliseconds timeout) {
  // The steady clock keeps the deadline immune to wall-clock changes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto table = devices();
    if (!table) return failure(table.error());
    for (const auto& device : (*table)["devices"]) {
      if (device["deviceId"] == device_id && device["online"] == online) return {};
    }
    // Checked after each query, so even a zero timeout looks at the table once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure("device " + std::string(device_id) + (online ? " did not come online" : " stayed online"));
    }
    // A 20 ms pause means a 10 s timeout allows at most about 500 polls, fewer when requests are
    // slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quillbay::testing
