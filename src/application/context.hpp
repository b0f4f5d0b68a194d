#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "device_management/service.hpp"
#include "events/bridge.hpp"
#include "events/bus.hpp"
#include "http/built_in.hpp"
#include "ice_servers/provider.hpp"
#include "peer_connection/manager.hpp"
#include "platform/shell_handle.hpp"
#include "records/records.hpp"
#include "settings/store.hpp"
#include "signaling/service.hpp"

namespace quillbay {

// What an operation answers when the slot it needs is empty: the device has
// no identity, either from the start or since it was removed.
inline constexpr std::string_view no_device_identity_message =
    "This device has no Quillbay identity: it has not been set up, or it was removed from the account.";
inline constexpr std::string_view no_peer_connections_message =
    "Connections to other devices need a Quillbay identity, and this device has none.";
inline constexpr std::string_view no_device_management_message =
    "Managing devices needs a Quillbay identity, and this device has none.";

// One optional value behind its own reader-writer lock. Readers copy the
// value out; the lock is never held across other work.
template <class T>
class ContextSlot {
 public:
  std::optional<T> read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void fill(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  void clear() {
    std::optional<T> dropped;  // released after the lock
    std::unique_lock lock(mutex_);
    dropped.swap(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<T> value_;
};

// The one shared object that holds the program's services; the shell keeps
// it as managed state and hands it to every command.
class ApplicationContext {
 public:
  ApplicationContext(EventBus bus, std::shared_ptr<ReceiveDirectoryCell> receive_directory_cell,
                     Endpoints service_endpoints);
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  EventBus events;
  std::shared_ptr<ReceiveDirectoryCell> receive_directory;
  SignalingService signaling;
  EventBridge bridge;
  ContextSlot<std::shared_ptr<const DeviceCredentials>> identity;
  ContextSlot<std::shared_ptr<PeerConnectionManager>> peer_connection_manager;
  ContextSlot<DeviceManagementService> device_management;
  // The peer-connection manager's provider, whose list the signaling
  // service keeps ready alongside its sessions; filled and emptied with the
  // manager.
  ContextSlot<IceServerProvider> ice_servers;
  // Where the clients connect (the built-in endpoints in the program).
  Endpoints endpoints;

  // The operations that the asynchronous commands await. Each takes its
  // service out of the slot and keeps its own reference until it ends.
  boost::asio::awaitable<VoidResult> connect_to_peer(std::string device_id);
  boost::asio::awaitable<Result<std::string>> send_file(std::string device_id, std::string file_path);
  boost::asio::awaitable<VoidResult> disconnect_from_peer(std::string device_id);
  boost::asio::awaitable<Result<std::vector<ManagedDevice>>> fetch_managed_devices();
  boost::asio::awaitable<Result<RenameDeviceResponse>> rename_device(std::string device_id, std::string name);
  boost::asio::awaitable<Result<RemoveDevicesResponse>> remove_devices(std::vector<std::string> device_ids);
};

// Builds the context with the built-in endpoints. The services that need
// the identity are made only when one is given. Fails only when the HTTPS
// clients cannot be set up.
Result<std::shared_ptr<ApplicationContext>> create_application_context(
    std::shared_ptr<const DeviceCredentials> identity, std::shared_ptr<ReceiveDirectoryCell> receive_directory);
// The same against other endpoints (tests aim at a local cloud).
Result<std::shared_ptr<ApplicationContext>> create_application_context(
    std::shared_ptr<const DeviceCredentials> identity, std::shared_ptr<ReceiveDirectoryCell> receive_directory,
    const Endpoints& endpoints);

// nullptr when the slot is empty.
Result<std::shared_ptr<const DeviceCredentials>> get_device_identity(const ApplicationContext& context);
Result<std::shared_ptr<PeerConnectionManager>> get_peer_connection_manager(const ApplicationContext& context);
Result<DeviceManagementService> get_device_management_service(const ApplicationContext& context);

// Empties the identity, peer-connection-manager (with its ICE-server
// provider) and device-management slots, one after another. Closes nothing
// and stops no task.
VoidResult clear_revoked_runtime(ApplicationContext& context);

// Starts the signaling service for the loaded identity on the shell's
// runtime, keeping the ICE-server list ready alongside its sessions; does
// nothing when it runs already.
VoidResult start_signaling_for_current_device(ApplicationContext& context, std::shared_ptr<ShellHandle> shell);

}  // namespace quillbay
