#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "runtime/result.hpp"

namespace quillbay {

// What the native core needs of the window shell: per-user folders, page
// events and the credential store. One handle per device, so that two
// devices can live in one process.
class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  // Each fails with the shell's own error text.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  virtual Result<std::filesystem::path> download_dir() const = 0;
  // Delivers a named event with a JSON payload to the page.
  virtual VoidResult emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual CredentialStore& credential_store() = 0;
};

}  // namespace quillbay
