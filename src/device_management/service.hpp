#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "device_management/client.hpp"
#include "records/records.hpp"

namespace quillbay {

// The client paired with this device's credentials. Copies share both; a
// copy keeps working after the context's slot has been emptied.
struct DeviceManagementService {
  std::shared_ptr<const DeviceManagementClient> client;
  std::shared_ptr<const DeviceCredentials> credentials;

  boost::asio::awaitable<Result<std::vector<ManagedDevice>>> fetch_managed_devices() const;
  boost::asio::awaitable<Result<RenameDeviceResponse>> rename_device(std::string device_id, std::string name) const;
  boost::asio::awaitable<Result<RemoveDevicesResponse>> remove_devices(std::vector<std::string> device_ids) const;
};

}  // namespace quillbay
