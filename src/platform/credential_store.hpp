#pragma once

#include <expected>
#include <string>

namespace quillbay {

// A failure of the credential store; `missing` is set only when no entry exists.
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
  virtual CredentialResult<std::string> get_secret(const std::string& service, const std::string& user) = 0;
  // Replaces an earlier secret with the same service and user.
  virtual CredentialResult<void> set_secret(const std::string& service, const std::string& user,
                                            const std::string& secret) = 0;
  virtual CredentialResult<void> delete_secret(const std::string& service, const std::string& user) = 0;
};

}  // namespace quillbay
