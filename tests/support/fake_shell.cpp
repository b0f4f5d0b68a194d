/*
 * Backs the fake shell. Folder queries return fixed subpaths of the temporary root unless their
 * error field is set. emit records each event under the mutex before handing it to an optional
 * hook.
 */
#include "support/fake_shell.hpp"

namespace quillbay::testing {

FakeShellHandle::FakeShellHandle() = default;

Result<std::filesystem::path> FakeShellHandle::app_data_dir() const {
  if (app_data_error) return failure(*app_data_error);
  return root_.path() / "data" / "com.quillbay";
}

Result<std::filesystem::path> FakeShellHandle::app_config_dir() const {
  if (app_config_error) return failure(*app_config_error);
  return root_.path() / "config" / "com.quillbay";
}

Result<std::filesystem::path> FakeShellHandle::download_dir() const {
  if (download_error) return failure(*download_error);
  return root_.path() / "Downloads";
}

VoidResult FakeShellHandle::emit(const std::string& event, const nlohmann::ordered_json& ordered) {
  // Stored as plain json, so tests compare payloads without regard to key order.
  const nlohmann::json payload(ordered);
  std::function<VoidResult(const std::string&, const nlohmann::json&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    // The hook is copied under the lock and called after it is released, so a hook that stalls or
    // calls emitted() neither blocks other callers nor deadlocks; the event stays recorded even
    // when the hook fails.
    hook = hook_;
  }
  if (hook) return hook(event, payload);
  return {};
}

CredentialStore& FakeShellHandle::credential_store() { return store_; }

void FakeShellHandle::set_emit_hook(std::function<VoidResult(const std::string&, const nlohmann::json&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<EmittedEvent> FakeShellHandle::emitted() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> FakeShellHandle::emitted(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

}  // namespace quillbay::testing
