#include "application/setup.hpp"

#include <filesystem>
#include <utility>

#include "application/context.hpp"
#include "events/bridge.hpp"
#include "identity/manager.hpp"
#include "settings/store.hpp"

namespace quillbay {

VoidResult setup_application(std::shared_ptr<ShellHandle> shell) {
  return setup_application(std::move(shell), built_in_endpoints());
}

VoidResult setup_application(std::shared_ptr<ShellHandle> shell, const Endpoints& endpoints) {
  auto identity = load_device_identity(*shell);
  if (!identity) return failure(identity.error());

  auto settings = load_settings(*shell);
  if (!settings) return failure(settings.error());

  std::filesystem::path receive_folder;
  if (settings->receive_directory) {
    receive_folder = *settings->receive_directory;
  } else {
    // Neither saved nor created here.
    auto downloads = shell->download_dir();
    if (!downloads) return failure("Could not resolve the Downloads directory: " + downloads.error());
    receive_folder = *downloads / default_receive_folder_name;
  }
  auto cell = std::make_shared<ReceiveDirectoryCell>(std::move(receive_folder));

  auto context = create_application_context(std::move(*identity), std::move(cell), endpoints);
  if (!context) return failure(context.error());

  start_event_bridge((*context)->bridge, shell, shell->executor());

  auto current = get_device_identity(**context);
  if (!current) return failure(current.error());
  if (*current) {
    auto started = start_signaling_for_current_device(**context, shell);
    if (!started) return failure(started.error());
  }

  if (!shell->manage(std::move(*context))) {
    return failure("The Quillbay application context is already registered.");
  }
  return {};
}

void end_application(ShellHandle& shell) {
  const auto context = shell.managed_state<ApplicationContext>();
  if (!context) return;
  if (auto manager = context->peer_connection_manager.read(); manager && *manager) {
    (*manager)->receiver().leftover_files()->remove_now();
  }
}

std::string setup_failure_text(std::string_view message) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(message);
}

}  // namespace quillbay
