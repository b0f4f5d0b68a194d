/*
 * Forwards each device-management operation to the shared client, passing this device's id and
 * signing key from the shared credentials. Each coroutine first copies both shared pointers into
 * locals, so the client and the credentials stay alive across the suspension even if the service's
 * own members are reset while the request runs.
 */
#include "device_management/service.hpp"

namespace quillbay {

// Each operation holds its own references for as long as it runs.

boost::asio::awaitable<Result<std::vector<ManagedDevice>>> DeviceManagementService::fetch_managed_devices() const {
  // These local copies keep both objects alive; the key reference handed on points into
  // credentials_ref, not into the member.
  const auto client_ref = client;
  const auto credentials_ref = credentials;
  co_return co_await client_ref->fetch_managed_devices(credentials_ref->identity.device_id,
                                                       credentials_ref->signing_key);
}

boost::asio::awaitable<Result<RenameDeviceResponse>> DeviceManagementService::rename_device(std::string device_id,
                                                                                            std::string name) const {
  const auto client_ref = client;
  const auto credentials_ref = credentials;
  co_return co_await client_ref->rename_device(credentials_ref->identity.device_id, credentials_ref->signing_key,
                                               std::move(device_id), std::move(name));
}

boost::asio::awaitable<Result<RemoveDevicesResponse>> DeviceManagementService::remove_devices(
    std::vector<std::string> device_ids) const {
  const auto client_ref = client;
  const auto credentials_ref = credentials;
  co_return co_await client_ref->remove_devices(credentials_ref->identity.device_id, credentials_ref->signing_key,
                                                std::move(device_ids));
}

}  // namespace quillbay
