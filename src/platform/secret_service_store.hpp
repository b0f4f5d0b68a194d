#pragma once

#include "platform/credential_store.hpp"

namespace quillbay {

// Secrets in the Secret Service (gnome-keyring) of the session bus, one item
// per service and user name. An entry in a locked collection is a failure
// naming the lock, never a missing entry.
class SecretServiceCredentialStore : public CredentialStore {
 public:
  CredentialResult<void> open(const std::string& service, const std::string& user) override;
  CredentialResult<std::string> get_secret(const std::string& service, const std::string& user) override;
  CredentialResult<void> set_secret(const std::string& service, const std::string& user,
                                    const std::string& secret) override;
  CredentialResult<void> delete_secret(const std::string& service, const std::string& user) override;
};

}  // namespace quillbay
