#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "records/records.hpp"

namespace quillbay {

// One device of the user's account as the API lists it.
struct ManagedDevice {
  std::string device_id;
  std::string name;
  Platform platform = Platform::windows;
  std::optional<std::uint64_t> last_seen_at;
  bool current = false;
  friend bool operator==(const ManagedDevice&, const ManagedDevice&) = default;
};

struct ManagedDeviceListResponse {
  std::vector<ManagedDevice> devices;
};

struct RenameDeviceResponse {
  std::string device_id;
  std::string name;
  friend bool operator==(const RenameDeviceResponse&, const RenameDeviceResponse&) = default;
};

struct RemoveDevicesResponse {
  std::vector<std::string> revoked_device_ids;
  friend bool operator==(const RemoveDevicesResponse&, const RemoveDevicesResponse&) = default;
};

struct DeviceManagementErrorResponse {
  std::string message;
};

// Request bodies.
struct RenameDeviceRequest {
  std::string name;
};
struct RemoveDevicesRequest {
  std::vector<std::string> device_ids;
};
json::Ordered to_json(const RenameDeviceRequest& request);
json::Ordered to_json(const RemoveDevicesRequest& request);

// Readers, each of the whole JSON text of one value; failures carry
// " at line L column C".
Result<ManagedDevice> deserialize_managed_device(std::string_view text);
Result<std::vector<ManagedDevice>> read_managed_device_list(std::string_view text);
Result<ManagedDeviceListResponse> deserialize_managed_device_list_response(std::string_view text);
Result<RenameDeviceResponse> deserialize_rename_device_response(std::string_view text);
Result<RemoveDevicesResponse> deserialize_remove_devices_response(std::string_view text);
Result<DeviceManagementErrorResponse> deserialize_device_management_error_response(std::string_view text);

// Page forms (compact JSON), appended to `out`; on failure `out` is unchanged.
VoidResult serialize_managed_device(std::string& out, const ManagedDevice& device);
VoidResult serialize_managed_device_list(std::string& out, const std::vector<ManagedDevice>& devices);
VoidResult serialize_rename_result(std::string& out, const RenameDeviceResponse& result);
VoidResult serialize_remove_result(std::string& out, const RemoveDevicesResponse& result);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode_path_segment(std::string_view text);

// The message for an answer whose status is not a success.
std::string read_error_message(const HttpResponse& response, std::string_view fallback);

// Signs and sends the three device-management requests. Each operation takes
// the signing device's id and key first; the key is used before the first
// suspension, and the caller keeps the client alive while awaiting.
class DeviceManagementClient {
 public:
  DeviceManagementClient(std::string base_url, std::shared_ptr<HttpsClient> http_client);

  const std::string& base_url() const { return base_url_; }

  boost::asio::awaitable<Result<std::vector<ManagedDevice>>> fetch_managed_devices(
      std::string device_id, const Ed25519PrivateKey& signing_key) const;
  boost::asio::awaitable<Result<RenameDeviceResponse>> rename_device(std::string device_id,
                                                                     const Ed25519PrivateKey& signing_key,
                                                                     std::string target_device_id,
                                                                     std::string name) const;
  boost::asio::awaitable<Result<RemoveDevicesResponse>> remove_devices(std::string device_id,
                                                                       const Ed25519PrivateKey& signing_key,
                                                                       std::vector<std::string> device_ids) const;

 private:
  std::string base_url_;
  std::shared_ptr<HttpsClient> http_client_;
};

}  // namespace quillbay
