#include "application/context.hpp"

#include <utility>

#include "http/client.hpp"
#include "ice_servers/provider.hpp"
#include "ice_servers/renewal.hpp"

namespace quillbay {

ApplicationContext::ApplicationContext(EventBus bus, std::shared_ptr<ReceiveDirectoryCell> receive_directory_cell,
                                       Endpoints service_endpoints)
    : events(std::move(bus)),
      receive_directory(std::move(receive_directory_cell)),
      signaling(create_signaling_service(events)),
      bridge(events),
      endpoints(std::move(service_endpoints)) {}

Result<std::shared_ptr<ApplicationContext>> create_application_context(
    std::shared_ptr<const DeviceCredentials> identity, std::shared_ptr<ReceiveDirectoryCell> receive_directory) {
  return create_application_context(std::move(identity), std::move(receive_directory), built_in_endpoints());
}

Result<std::shared_ptr<ApplicationContext>> create_application_context(
    std::shared_ptr<const DeviceCredentials> identity, std::shared_ptr<ReceiveDirectoryCell> receive_directory,
    const Endpoints& endpoints) {
  auto context = std::make_shared<ApplicationContext>(create_event_bus(), receive_directory, endpoints);
  if (!identity) {
    return context;
  }

  auto ice_http = create_https_client(endpoints.extra_root_certificates);
  if (!ice_http) return failure(ice_http.error());
  auto provider = create_ice_server_provider(std::move(*ice_http), endpoints.api_base_url);
  context->ice_servers.fill(provider);
  auto manager = std::make_shared<PeerConnectionManager>(context->events, std::move(receive_directory), identity,
                                                         std::move(provider));

  auto management_http = create_https_client(endpoints.extra_root_certificates);
  if (!management_http) return failure(management_http.error());
  auto client = std::make_shared<const DeviceManagementClient>(endpoints.api_base_url, std::move(*management_http));

  context->identity.fill(identity);
  context->peer_connection_manager.fill(std::move(manager));
  context->device_management.fill(DeviceManagementService{std::move(client), std::move(identity)});
  return context;
}

Result<std::shared_ptr<const DeviceCredentials>> get_device_identity(const ApplicationContext& context) {
  return context.identity.read().value_or(nullptr);
}

Result<std::shared_ptr<PeerConnectionManager>> get_peer_connection_manager(const ApplicationContext& context) {
  auto manager = context.peer_connection_manager.read();
  if (!manager) return failure(std::string(no_peer_connections_message));
  return std::move(*manager);
}

Result<DeviceManagementService> get_device_management_service(const ApplicationContext& context) {
  auto service = context.device_management.read();
  if (!service) return failure(std::string(no_device_management_message));
  return std::move(*service);
}

VoidResult clear_revoked_runtime(ApplicationContext& context) {
  context.identity.clear();
  context.peer_connection_manager.clear();
  context.ice_servers.clear();
  context.device_management.clear();
  return {};
}

VoidResult start_signaling_for_current_device(ApplicationContext& context, std::shared_ptr<ShellHandle> shell) {
  auto identity = get_device_identity(context);
  if (!identity) return failure(identity.error());
  if (!*identity) return failure(std::string(no_device_identity_message));
  auto manager = get_peer_connection_manager(context);
  if (!manager) return failure(manager.error());
  std::string device_id = (*identity)->identity.device_id;
  SignalingServiceOptions options;
  options.endpoints = context.endpoints;
  if (auto provider = context.ice_servers.read()) {
    options.alongside_session = [provider = std::move(*provider), credentials = *identity] {
      return keep_ice_servers_ready(provider, credentials);
    };
  }
  auto executor = shell->executor();
  return start_signaling_service(context.signaling, executor, std::move(*identity), std::move(*manager),
                                 std::move(shell), std::move(device_id), std::move(options));
}

boost::asio::awaitable<VoidResult> ApplicationContext::connect_to_peer(std::string device_id) {
  auto manager = get_peer_connection_manager(*this);
  if (!manager) co_return failure(manager.error());
  auto sink = create_candidate_sink(signaling);
  if (!sink) co_return failure(sink.error());
  auto offer = co_await (*manager)->connect(device_id, std::move(*sink));
  if (!offer) co_return failure(offer.error());
  co_return queue_signaling_offer(signaling, device_id, std::move(*offer));
}

boost::asio::awaitable<Result<std::string>> ApplicationContext::send_file(std::string device_id,
                                                                          std::string file_path) {
  auto manager = get_peer_connection_manager(*this);
  if (!manager) co_return failure(manager.error());
  const std::shared_ptr<PeerConnectionManager> held = std::move(*manager);
  co_return co_await held->send_file(std::move(device_id), std::move(file_path));
}

boost::asio::awaitable<VoidResult> ApplicationContext::disconnect_from_peer(std::string device_id) {
  auto manager = get_peer_connection_manager(*this);
  if (!manager) co_return failure(manager.error());
  const std::shared_ptr<PeerConnectionManager> held = std::move(*manager);
  co_return co_await held->disconnect(std::move(device_id));
}

boost::asio::awaitable<Result<std::vector<ManagedDevice>>> ApplicationContext::fetch_managed_devices() {
  auto service = get_device_management_service(*this);
  if (!service) co_return failure(service.error());
  const DeviceManagementService held = std::move(*service);
  co_return co_await held.fetch_managed_devices();
}

boost::asio::awaitable<Result<RenameDeviceResponse>> ApplicationContext::rename_device(std::string device_id,
                                                                                       std::string name) {
  auto service = get_device_management_service(*this);
  if (!service) co_return failure(service.error());
  const DeviceManagementService held = std::move(*service);
  co_return co_await held.rename_device(std::move(device_id), std::move(name));
}

boost::asio::awaitable<Result<RemoveDevicesResponse>> ApplicationContext::remove_devices(
    std::vector<std::string> device_ids) {
  auto service = get_device_management_service(*this);
  if (!service) co_return failure(service.error());
  const DeviceManagementService held = std::move(*service);
  co_return co_await held.remove_devices(std::move(device_ids));
}

}  // namespace quillbay
