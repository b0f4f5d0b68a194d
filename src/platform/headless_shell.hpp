#pragma once

#include <functional>
#include <memory>

#include "platform/shell_handle.hpp"

namespace quillbay {

// A shell handle without a window: the Linux per-user folders, the Secret
// Service store and page events handed to a callback.
class HeadlessShellHandle : public ShellHandle {
 public:
  using EmitFunction = std::function<VoidResult(const std::string&, const nlohmann::ordered_json&)>;

  // Without a store the Secret Service is used; without an emit function
  // events are dropped.
  explicit HeadlessShellHandle(EmitFunction emit = {}, std::unique_ptr<CredentialStore> store = {});

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> download_dir() const override;
  VoidResult emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  CredentialStore& credential_store() override;

 private:
  EmitFunction emit_;
  std::unique_ptr<CredentialStore> store_;
};

}  // namespace quillbay
