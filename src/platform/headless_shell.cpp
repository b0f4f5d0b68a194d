#include "platform/headless_shell.hpp"

#include "platform/folders.hpp"
#include "platform/secret_service_store.hpp"

namespace quillbay {

HeadlessShellHandle::HeadlessShellHandle(EmitFunction emit, std::unique_ptr<CredentialStore> store)
    : emit_(std::move(emit)), store_(std::move(store)) {
  if (!store_) store_ = std::make_unique<SecretServiceCredentialStore>();
}

Result<std::filesystem::path> HeadlessShellHandle::app_data_dir() const { return linux_app_data_dir(); }
Result<std::filesystem::path> HeadlessShellHandle::app_config_dir() const { return linux_app_config_dir(); }
Result<std::filesystem::path> HeadlessShellHandle::download_dir() const { return linux_download_dir(); }

VoidResult HeadlessShellHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!emit_) return {};
  return emit_(event, payload);
}

CredentialStore& HeadlessShellHandle::credential_store() { return *store_; }

}  // namespace quillbay
