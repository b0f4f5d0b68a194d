#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace quillbay::testing {

// An in-memory credential store. Each switch, when set, makes that operation
// fail with its text; `locked` makes every entry operation fail the way a
// locked keyring does (never as a missing entry).
class FakeCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> fail_open;
  std::optional<std::string> fail_get;
  std::optional<std::string> fail_set;
  std::optional<std::string> fail_delete;
  bool locked = false;

  static constexpr const char* locked_text = "the keyring collection that holds the entry is locked";

  CredentialResult<void> open(const std::string& service, const std::string& user) override;
  CredentialResult<std::string> get_secret(const std::string& service, const std::string& user) override;
  CredentialResult<void> set_secret(const std::string& service, const std::string& user,
                                    const std::string& secret) override;
  CredentialResult<void> delete_secret(const std::string& service, const std::string& user) override;

  // Direct access that bypasses the switches and counts nothing.
  std::optional<std::string> peek(const std::string& service, const std::string& user) const;
  void put(const std::string& service, const std::string& user, const std::string& secret);
  // Back to an empty store with no switch set.
  void reset();
  // How many open/get/set/delete calls were made.
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  int calls_ = 0;
};

}  // namespace quillbay::testing
