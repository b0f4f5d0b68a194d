#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cloud_control/local_cloud_process.hpp"
#include "records/records.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

struct LocalCloudOptions {
  // Server certificate and key; the build's development certificate for localhost by default.
  std::filesystem::path cert_file = std::filesystem::path(QUILLBAY_BINARY_DIR) / "certs" / "localhost.pem";
  std::filesystem::path key_file = std::filesystem::path(QUILLBAY_BINARY_DIR) / "certs" / "localhost-key.pem";
  // Handed out by GET /api/v1/ice-servers. With no URL at all the server offers stun:127.0.0.1:3478.
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  // coturn's static-auth-secret; required with turn_urls.
  std::string turn_secret;
  int ice_ttl_seconds = 86400;
  double ping_interval_seconds = 15.0;
  // How long a ping waits for an answer before the server drops the connection; 0: half the interval.
  double pong_timeout_seconds = 0;
  // 0 takes a free port; the product's built-in endpoints name 8443.
  std::uint16_t port = 0;
  std::uint16_t control_port = 0;
};

using local_cloud::ControlAnswer;

// The local cloud (tools/local-cloud) as a child process on 127.0.0.1 with free
// ports: the HTTPS API and the WSS signaling server on port(), its plain-HTTP
// control endpoint on control_port(). Stopped by process id (SIGTERM, then
// SIGKILL) when the object goes away; it also exits by itself when this
// process ends.
class LocalCloud {
 public:
  explicit LocalCloud(LocalCloudOptions options = {});
  ~LocalCloud();
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  // Empty when the server is up; otherwise why it could not start.
  const std::string& error() const { return error_; }

  std::uint16_t port() const { return process_.port(); }
  std::uint16_t control_port() const { return process_.control_port(); }
  pid_t pid() const { return process_.pid(); }
  std::string api_base_url() const;   // "https://localhost:{port}"
  std::string signaling_url() const;  // "wss://localhost:{port}/api/v1/signaling"
  // The development CA that signed the default server certificate.
  static std::filesystem::path dev_ca_file();

  // Adds a device to the table. Devices of one account see each other.
  VoidResult enroll(const DeviceIdentity& identity, const Ed25519PrivateKey::PublicKey& public_key,
                    std::string_view account = "account-1");
  VoidResult enroll(const DeviceCredentials& credentials, std::string_view account = "account-1");
  // Marks the device revoked (as an API removal does), or drops it from the
  // table; either closes its signaling session with 4003.
  VoidResult revoke(std::string_view device_id);
  VoidResult remove(std::string_view device_id);

  // One misbehaviour per route, replacing the route's earlier one; a switch
  // with only its "route" clears it. See tools/local-cloud/README.md. Examples:
  //   {"route": "ice-servers", "status": 503}            status without a body
  //   {"route": "list-devices", "status": 500, "body": "{\"message\":\"Down.\"}"}
  //   {"route": "ice-servers", "expiresInMs": 300000}    also "emptyList", "nullUsername"
  //   {"route": "rename-device", "hang": true}           never answers
  //   {"route": "signaling", "script": [{"registered": true}, {"close": 1000, "reason": "bye"}]}
  VoidResult set_switch(const nlohmann::json& behaviour);
  VoidResult clear_switches();

  // {"devices": [{deviceId, deviceKeyId, name, platform, publicKey, account, lastSeenAt, revoked, online, pongs}]}
  Result<nlohmann::json> devices();
  // {"requests": [{method, path, deviceId, status}]}: API requests since start or the last clear.
  Result<nlohmann::json> requests();
  VoidResult clear_requests();
  // Polls the device table until the device's signaling session is (or is no longer) registered.
  VoidResult wait_until_online(std::string_view device_id, bool online = true,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Stops the server and starts it again on the same ports with the same device table.
  VoidResult restart();
  // The two halves of a restart, for a cloud that stays away a while.
  void stop();
  VoidResult start_again();

  // One request to the control endpoint.
  Result<ControlAnswer> control(std::string_view method, std::string_view path, const std::string& body = "");

 private:
  void start();
  Result<nlohmann::json> control_json(std::string_view method, std::string_view path, const std::string& body = "");

  LocalCloudOptions options_;
  TempDir folder_;
  local_cloud::Process process_;
  std::string error_;
};

}  // namespace quillbay::testing
