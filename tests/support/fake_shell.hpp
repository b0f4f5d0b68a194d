#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

// A shell handle for one test device: its own temporary folders
// (<root>/data/com.quillbay, <root>/config/com.quillbay, <root>/Downloads;
// none is created beforehand), a fake credential store and an emit that
// records every event. Thread-safe.
class FakeShellHandle : public ShellHandle {
 public:
  FakeShellHandle();

  // Set to make the folder unresolvable with that text.
  std::optional<std::string> app_data_error;
  std::optional<std::string> app_config_error;
  std::optional<std::string> download_error;

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> download_dir() const override;
  VoidResult emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  CredentialStore& credential_store() override;

  FakeCredentialStore& store() { return store_; }
  const std::filesystem::path& root() const { return root_.path(); }

  // Called by emit after recording (for example to stall or fail); its
  // result is emit's result. Without a hook emit succeeds.
  void set_emit_hook(std::function<VoidResult(const std::string&, const nlohmann::json&)> hook);
  std::vector<EmittedEvent> emitted() const;
  // The payloads of the events with this name, in order.
  std::vector<nlohmann::json> emitted(const std::string& name) const;

 private:
  TempDir root_;
  FakeCredentialStore store_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  std::function<VoidResult(const std::string&, const nlohmann::json&)> hook_;
};

}  // namespace quillbay::testing
