#pragma once

#include <expected>
#include <string>

namespace quillbay {

// A failure of the credential store; `missing` is set only when no entry
// exists (a locked keyring is a failure, never `missing`).
struct CredentialError {
  bool missing = false;
  std::string message;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// Secrets addressed by a service name and a user name.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Makes the store reachable for this entry (for example, connects to the
  // keyring service). Fails when the store cannot be used at all.
  virtual CredentialResult<void> open(const std::string& /*service*/, const std::string& /*user*/) { return {}; }
  virtual CredentialResult<std::string> get_secret(const std::string& service, const std::string& user) = 0;
  // Replaces an earlier secret with the same service and user.
  virtual CredentialResult<void> set_secret(const std::string& service, const std::string& user,
                                            const std::string& secret) = 0;
  virtual CredentialResult<void> delete_secret(const std::string& service, const std::string& user) = 0;
};

}  // namespace quillbay
