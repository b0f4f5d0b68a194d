/*
 * Wraps a LocalCloud for tests that fail loudly. CloudFixture starts a fresh cloud and an HTTPS
 * client that trusts its development CA in SetUp, before every test. CloudHandle turns the cloud's
 * control calls into exceptions, so setup steps need no result checks. The handle holds only a
 * reference to the fixture-owned cloud. enroll makes new credentials, registers their public key
 * with the cloud and returns them, so the test can sign requests as that device.
 */
#pragma once

// A gtest fixture that starts a local cloud for each test, with an HTTPS
// client that trusts the development CA and helpers that fail loudly.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "records/records.hpp"
#include "support/local_cloud.hpp"
#include "support/temp_dir.hpp"
#include "text/encoding.hpp"

namespace quillbay::testing {

class CloudHandle {
 public:
  explicit CloudHandle(LocalCloud& cloud) : cloud_(cloud) {}

  std::string base_url() const { return cloud_.api_base_url(); }
  // How the HTTPS client names the server in its failures.
  std::string host_port() const { return "localhost:" + std::to_string(cloud_.port()); }

  // Sends the identity, the account and the base64 public key to the control endpoint. lastSeenAt
  // is added only when given, so leaving it out sends no such field at all.
  void enroll(const DeviceCredentials& credentials, const std::string& account,
              std::optional<std::uint64_t> last_seen) {
    const auto key = credentials.signing_key.public_key();
    nlohmann::json body{{"deviceId", credentials.identity.device_id},
                        {"deviceKeyId", credentials.identity.device_key_id},
                        {"name", credentials.identity.device_name},
                        {"platform", std::string(platform_text(credentials.identity.platform))},
                        {"account", account},
                        {"publicKey", text::to_base64(key)}};
    if (last_seen) {
      body["lastSeenAt"] = *last_seen;
    }
    auto answer = cloud_.control("POST", "/devices", body.dump());
    // Any status of 300 or above counts as failure, redirects included. The message carries the
    // response body, or the call's error when no answer came back.
    if (!answer || answer->status >= 300) {
      throw std::runtime_error("enrollment failed: " + (answer ? answer->body : answer.error()));
    }
  }
  void revoke(const std::string& device_id) { check(cloud_.revoke(device_id)); }
  void set_switch(const nlohmann::json& behaviour) { check(cloud_.set_switch(behaviour)); }
  void clear_switches() { check(cloud_.clear_switches()); }
  void clear_requests() { check(cloud_.clear_requests()); }
  std::vector<nlohmann::json> requests() {
    auto log = cloud_.requests();
    if (!log) {
      throw std::runtime_error(log.error());
    }
    // at throws when the log has no "requests" key, so a malformed log also fails loudly.
    return log->at("requests").get<std::vector<nlohmann::json>>();
  }

 private:
  // Shared by the one-line control wrappers above: a failed result becomes an exception carrying
  // its error text.
  static void check(const VoidResult& result) {
    if (!result) {
      throw std::runtime_error(result.error());
    }
  }
  // A reference, not ownership: the cloud must outlive this handle.
  LocalCloud& cloud_;
};

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = std::make_unique<LocalCloud>();
    // A non-empty error means the cloud did not start. The fatal failure here keeps gtest from
    // running the test body.
    ASSERT_EQ(cloud_->error(), "");
    // Created after the cloud exists, because the handle keeps a reference to *cloud_.
    handle_ = std::make_unique<CloudHandle>(*cloud_);
    auto client = create_https_client(read_text_file(LocalCloud::dev_ca_file()));
    ASSERT_TRUE(client.has_value()) << client.error();
    http_client_ = *client;
  }

  CloudHandle& cloud() { return *handle_; }
  std::shared_ptr<HttpsClient> http_client() const { return http_client_; }

  // The key id is derived as "key-" plus the device id. Each call generates a new Ed25519 key, so
  // repeated calls give different keys for the same id.
  static std::shared_ptr<const DeviceCredentials> make_credentials(const std::string& device_id,
                                                                   const std::string& name = "Device",
                                                                   Platform platform = Platform::linux) {
    return std::make_shared<const DeviceCredentials>(DeviceCredentials{
        DeviceIdentity{device_id, "key-" + device_id, name, platform}, Ed25519PrivateKey::generate().value()});
  }

  // Enrolls with the cloud first and only then returns the credentials, so callers never get a
  // device that the cloud refused.
  std::shared_ptr<const DeviceCredentials> enroll(const std::string& device_id, const std::string& name,
                                                  Platform platform, const std::string& account,
                                                  std::optional<std::uint64_t> last_seen) {
    auto credentials = make_credentials(device_id, name, platform);
    handle_->enroll(*credentials, account, last_seen);
    return credentials;
  }

 private:
  // Members are destroyed in reverse order: the client first, then the handle, then the cloud, so
  // the handle never outlives the cloud it references.
  std::unique_ptr<LocalCloud> cloud_;
  std::unique_ptr<CloudHandle> handle_;
  std::shared_ptr<HttpsClient> http_client_;
};

}  // namespace quillbay::testing
