#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell_handle.hpp"
#include "records/records.hpp"

namespace quillbay {

inline constexpr const char* device_identity_file_name = "device-identity.json";
inline constexpr const char* private_key_service_name = "Quillbay";
inline constexpr const char* private_key_user_name = "device-private-key";

// The per-user application data folder, from the shell.
Result<std::filesystem::path> resolve_app_data_directory(ShellHandle& shell);

// The stored identity with its signing key; nullptr when no identity file
// exists (the credential store is then not touched).
Result<std::shared_ptr<const DeviceCredentials>> load_device_identity(ShellHandle& shell);

// Stores the key and then the identity file. When the file cannot be
// written, the credential entry is put back as it was.
VoidResult store_device_identity(ShellHandle& shell, const DeviceIdentity& identity, std::string_view private_key_pem);

// Deletes the credential entry and the identity file (missing ones count as
// removed).
VoidResult remove_device_identity(ShellHandle& shell);

// Deletes the credential entry; a missing entry counts as deleted.
VoidResult delete_device_private_key(ShellHandle& shell);

}  // namespace quillbay
