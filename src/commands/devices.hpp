#pragma once

// The bodies of the asynchronous page commands: device management,
// connections and transfers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/context.hpp"
#include "base/result.hpp"
#include "device_management/client.hpp"
#include "platform/shell_handle.hpp"

namespace quillbay::commands {

boost::asio::awaitable<Result<std::vector<ManagedDevice>>> get_managed_devices(
    std::shared_ptr<ApplicationContext> context);
// The name goes to the server exactly as given; the answer is the server's.
boost::asio::awaitable<Result<RenameDeviceResponse>> rename_managed_device(std::shared_ptr<ApplicationContext> context,
                                                                           std::string device_id, std::string name);
// When the server reports this device among the revoked ones, the device
// forgets its identity, the context's slots are emptied and the page gets
// "current-device-removed", all before the answer.
boost::asio::awaitable<Result<RemoveDevicesResponse>> remove_managed_devices(
    std::shared_ptr<ShellHandle> shell, std::shared_ptr<ApplicationContext> context,
    std::vector<std::string> device_ids);

// The failure of remove_managed_devices when the page could not be told.
std::string format_revocation_report_error(std::string_view error);

// Answers once the offer is queued, without waiting for the peer.
boost::asio::awaitable<VoidResult> connect_to_peer(std::shared_ptr<ApplicationContext> context, std::string device_id);
// Answers the transfer id once the peer has acknowledged the file.
boost::asio::awaitable<Result<std::string>> send_file(std::shared_ptr<ApplicationContext> context,
                                                      std::string device_id, std::string file_path);
boost::asio::awaitable<VoidResult> disconnect_from_peer(std::shared_ptr<ApplicationContext> context,
                                                        std::string device_id);

}  // namespace quillbay::commands
