#include "device_management/client.hpp"

#include <functional>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http/authentication.hpp"
#include "json/writer.hpp"

namespace quillbay {
namespace {

using json::Error;
using json::Value;

json::Expected<ManagedDevice> read_device(const Value& value) {
  ManagedDevice device;
  auto read = json::read_struct(
      value, "struct ManagedDevice",
      {json::field("deviceId", device.device_id), json::field("name", device.name),
       platform_field("platform", device.platform), json::optional_field("lastSeenAt", device.last_seen_at),
       json::field("current", device.current)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return device;
}

json::Expected<ManagedDeviceListResponse> read_list_response(const Value& value) {
  ManagedDeviceListResponse response;
  auto read = json::read_struct(value, "struct ManagedDeviceListResponse",
                                {json::list_field("devices", response.devices, read_device)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return response;
}

json::Expected<RenameDeviceResponse> read_rename_response(const Value& value) {
  RenameDeviceResponse response;
  auto read = json::read_struct(value, "struct RenameDeviceResponse",
                                {json::field("deviceId", response.device_id), json::field("name", response.name)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return response;
}

json::Expected<RemoveDevicesResponse> read_remove_response(const Value& value) {
  RemoveDevicesResponse response;
  auto read = json::read_struct(value, "struct RemoveDevicesResponse",
                                {json::list_field("revokedDeviceIds", response.revoked_device_ids, json::read_string)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return response;
}

json::Expected<DeviceManagementErrorResponse> read_error_response(const Value& value) {
  DeviceManagementErrorResponse response;
  auto read =
      json::read_struct(value, "struct DeviceManagementErrorResponse", {json::field("message", response.message)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return response;
}

// A success answer holds the record; any other status gives the error message.
template <class T>
Result<T> read_device_response(const HttpResponse& response, Result<T> (*reader)(std::string_view),
                               std::string_view fallback) {
  if (response.status < 200 || response.status > 299) {
    return failure(read_error_message(response, fallback));
  }
  if (!response.body) {
    return failure("The server returned an invalid response: " + response.body.error());
  }
  auto record = reader(*response.body);
  if (!record) {
    return failure("The server returned an invalid response: error decoding response body: " + record.error());
  }
  return record;
}

VoidResult append_compact(std::string& out, const json::Ordered& value) {
  return json::append(out, value, json::Layout::compact);
}

json::Ordered page_form(const ManagedDevice& device) {
  json::Ordered value = json::Ordered::object();
  value["deviceId"] = device.device_id;
  value["name"] = device.name;
  value["platform"] = std::string(platform_text(device.platform));
  value["lastSeenAt"] = device.last_seen_at ? json::Ordered(*device.last_seen_at) : json::Ordered(nullptr);
  value["current"] = device.current;
  return value;
}

struct Operation {
  const char* send_failure;
  const char* fallback;
};
constexpr Operation list_operation{"Could not retrieve managed devices: ", "Managed devices could not be retrieved."};
constexpr Operation rename_operation{"Could not rename the device: ", "The device could not be renamed."};
constexpr Operation remove_operation{"Could not remove the selected devices: ",
                                     "The selected devices could not be removed."};

constexpr std::string_view devices_path = "/api/v1/devices";
constexpr std::string_view remove_path = "/api/v1/devices/remove";

}  // namespace

json::Ordered to_json(const RenameDeviceRequest& request) {
  json::Ordered value = json::Ordered::object();
  value["name"] = request.name;
  return value;
}

json::Ordered to_json(const RemoveDevicesRequest& request) {
  json::Ordered value = json::Ordered::object();
  value["deviceIds"] = request.device_ids;
  return value;
}

Result<ManagedDevice> deserialize_managed_device(std::string_view text) { return json::read_text(text, read_device); }
Result<std::vector<ManagedDevice>> read_managed_device_list(std::string_view text) {
  return json::read_text(text, [](const Value& value) { return json::read_list(value, read_device); });
}
Result<ManagedDeviceListResponse> deserialize_managed_device_list_response(std::string_view text) {
  return json::read_text(text, read_list_response);
}
Result<RenameDeviceResponse> deserialize_rename_device_response(std::string_view text) {
  return json::read_text(text, read_rename_response);
}
Result<RemoveDevicesResponse> deserialize_remove_devices_response(std::string_view text) {
  return json::read_text(text, read_remove_response);
}
Result<DeviceManagementErrorResponse> deserialize_device_management_error_response(std::string_view text) {
  return json::read_text(text, read_error_response);
}

VoidResult serialize_managed_device(std::string& out, const ManagedDevice& device) {
  return append_compact(out, page_form(device));
}

VoidResult serialize_managed_device_list(std::string& out, const std::vector<ManagedDevice>& devices) {
  json::Ordered list = json::Ordered::array();
  for (const auto& device : devices) {
    list.push_back(page_form(device));
  }
  return append_compact(out, list);
}

VoidResult serialize_rename_result(std::string& out, const RenameDeviceResponse& result) {
  json::Ordered value = json::Ordered::object();
  value["deviceId"] = result.device_id;
  value["name"] = result.name;
  return append_compact(out, value);
}

VoidResult serialize_remove_result(std::string& out, const RemoveDevicesResponse& result) {
  json::Ordered value = json::Ordered::object();
  value["revokedDeviceIds"] = result.revoked_device_ids;
  return append_compact(out, value);
}

std::string percent_encode_path_segment(std::string_view text) {
  // Boost.URL's unreserved set is exactly the one kept, and its digits are
  // upper case.
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string read_error_message(const HttpResponse& response, std::string_view fallback) {
  if (response.body) {
    if (auto error = deserialize_device_management_error_response(*response.body)) {
      return error->message;
    }
  }
  return std::string(fallback) + " Server status: " + format_http_status(response.status);
}

DeviceManagementClient::DeviceManagementClient(std::string base_url, std::shared_ptr<HttpsClient> http_client)
    : base_url_(std::move(base_url)), http_client_(std::move(http_client)) {}

boost::asio::awaitable<Result<std::vector<ManagedDevice>>> DeviceManagementClient::fetch_managed_devices(
    std::string device_id, const Ed25519PrivateKey& signing_key) const {
  // Named first: g++ 12 mishandles brace-built temporaries inside co_await.
  SignedRequest request{"GET", std::string(devices_path), {}};
  auto response = co_await send_signed_request(*http_client_, base_url_, std::move(request), device_id, signing_key,
                                               list_operation.send_failure);
  if (!response) {
    co_return failure(std::move(response.error()));
  }
  auto list = read_device_response(*response, &deserialize_managed_device_list_response, list_operation.fallback);
  if (!list) {
    co_return failure(list.error());
  }
  co_return std::move(list->devices);
}

boost::asio::awaitable<Result<RenameDeviceResponse>> DeviceManagementClient::rename_device(
    std::string device_id, const Ed25519PrivateKey& signing_key, std::string target_device_id, std::string name) const {
  SignedRequest request{"PATCH", std::string(devices_path) + "/" + percent_encode_path_segment(target_device_id),
                        to_json(RenameDeviceRequest{std::move(name)})};
  auto response = co_await send_signed_request(*http_client_, base_url_, std::move(request), device_id, signing_key,
                                               rename_operation.send_failure);
  if (!response) {
    co_return failure(std::move(response.error()));
  }
  co_return read_device_response(*response, &deserialize_rename_device_response, rename_operation.fallback);
}

boost::asio::awaitable<Result<RemoveDevicesResponse>> DeviceManagementClient::remove_devices(
    std::string device_id, const Ed25519PrivateKey& signing_key, std::vector<std::string> device_ids) const {
  if (device_ids.empty()) {
    co_return failure("At least one device must be selected.");
  }
  SignedRequest request{"POST", std::string(remove_path), to_json(RemoveDevicesRequest{std::move(device_ids)})};
  auto response = co_await send_signed_request(*http_client_, base_url_, std::move(request), device_id, signing_key,
                                               remove_operation.send_failure);
  if (!response) {
    co_return failure(std::move(response.error()));
  }
  co_return read_device_response(*response, &deserialize_remove_devices_response, remove_operation.fallback);
}

}  // namespace quillbay
