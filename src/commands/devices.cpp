#include "commands/devices.hpp"

#include <algorithm>
#include <utility>

#include "events/bridge.hpp"
#include "identity/manager.hpp"

namespace quillbay::commands {

boost::asio::awaitable<Result<std::vector<ManagedDevice>>> get_managed_devices(
    std::shared_ptr<ApplicationContext> context) {
  co_return co_await context->fetch_managed_devices();
}

boost::asio::awaitable<Result<RenameDeviceResponse>> rename_managed_device(std::shared_ptr<ApplicationContext> context,
                                                                           std::string device_id, std::string name) {
  co_return co_await context->rename_device(std::move(device_id), std::move(name));
}

boost::asio::awaitable<Result<RemoveDevicesResponse>> remove_managed_devices(
    std::shared_ptr<ShellHandle> shell, std::shared_ptr<ApplicationContext> context,
    std::vector<std::string> device_ids) {
  std::string current_device_id;
  {
    auto identity = get_device_identity(*context);
    if (!identity) co_return failure(identity.error());
    if (!*identity) co_return failure(std::string(no_device_identity_message));
    current_device_id = (*identity)->identity.device_id;
  }

  auto removed = co_await context->remove_devices(std::move(device_ids));
  if (!removed) co_return failure(removed.error());

  const auto& revoked = removed->revoked_device_ids;
  if (std::find(revoked.begin(), revoked.end(), current_device_id) != revoked.end()) {
    if (auto forgotten = remove_device_identity(*shell); !forgotten) co_return failure(forgotten.error());
    if (auto cleared = clear_revoked_runtime(*context); !cleared) co_return failure(cleared.error());
    if (auto emitted = emit_current_device_removed(*shell, current_device_id); !emitted) {
      co_return failure(format_revocation_report_error(emitted.error()));
    }
  }
  co_return std::move(*removed);
}

std::string format_revocation_report_error(std::string_view error) {
  return "The device was removed, but the application could not report the local revocation: " + std::string(error);
}

boost::asio::awaitable<VoidResult> connect_to_peer(std::shared_ptr<ApplicationContext> context, std::string device_id) {
  co_return co_await context->connect_to_peer(std::move(device_id));
}

boost::asio::awaitable<Result<std::string>> send_file(std::shared_ptr<ApplicationContext> context,
                                                      std::string device_id, std::string file_path) {
  co_return co_await context->send_file(std::move(device_id), std::move(file_path));
}

boost::asio::awaitable<VoidResult> disconnect_from_peer(std::shared_ptr<ApplicationContext> context,
                                                        std::string device_id) {
  co_return co_await context->disconnect_from_peer(std::move(device_id));
}

}  // namespace quillbay::commands
