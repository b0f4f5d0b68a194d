#include "identity/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

#include "platform/files.hpp"

namespace quillbay {

namespace {

const std::string service = private_key_service_name;
const std::string user = private_key_user_name;

std::string with_cause(std::string_view prefix, const std::string& cause) { return std::string(prefix) + cause; }

}  // namespace

Result<std::filesystem::path> resolve_app_data_directory(ShellHandle& shell) {
  auto folder = shell.app_data_dir();
  if (!folder)
    return failure(with_cause("Could not determine the Quillbay application data directory: ", folder.error()));
  return *folder;
}

Result<std::shared_ptr<const DeviceCredentials>> load_device_identity(ShellHandle& shell) {
  auto folder = resolve_app_data_directory(shell);
  if (!folder) return failure(folder.error());
  const std::filesystem::path file = *folder / device_identity_file_name;

  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::shared_ptr<const DeviceCredentials>();

  auto bytes = read_whole_file(file);
  if (!bytes) return failure(with_cause("Could not read the stored device identity: ", bytes.error()));

  auto identity = deserialize_device_identity(*bytes);
  if (!identity) return failure(with_cause("The stored device identity is invalid: ", identity.error()));

  CredentialStore& store = shell.credential_store();
  if (auto opened = store.open(service, user); !opened) {
    return failure(with_cause("Could not access secure private-key storage: ", opened.error().message));
  }
  auto secret = store.get_secret(service, user);
  if (!secret) {
    if (secret.error().missing) {
      return failure("The stored device identity is incomplete: the private key is missing from secure storage.");
    }
    return failure(
        with_cause("Could not retrieve the device private key from secure storage: ", secret.error().message));
  }

  auto key = Ed25519PrivateKey::from_pkcs8_pem(*secret);
  if (!key) return failure(with_cause("The stored device private key is invalid: ", key.error()));

  return std::make_shared<const DeviceCredentials>(DeviceCredentials{std::move(*identity), std::move(*key)});
}

VoidResult delete_device_private_key(ShellHandle& shell) {
  CredentialStore& store = shell.credential_store();
  if (auto opened = store.open(service, user); !opened) {
    return failure(with_cause("Could not access secure private-key storage: ", opened.error().message));
  }
  auto deleted = store.delete_secret(service, user);
  if (!deleted && !deleted.error().missing) {
    return failure(
        with_cause("Could not remove the device private key from secure storage: ", deleted.error().message));
  }
  return {};
}

VoidResult store_device_identity(ShellHandle& shell, const DeviceIdentity& identity, std::string_view private_key_pem) {
  auto folder = resolve_app_data_directory(shell);
  if (!folder) return failure(folder.error());

  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return failure(with_cause("Could not create the Quillbay application data directory: ", ec.message()));

  std::string text;
  if (auto written = serialize_device_identity(text, identity, json::Layout::pretty); !written) {
    return failure(with_cause("Could not serialize the device identity: ", written.error()));
  }

  CredentialStore& store = shell.credential_store();
  if (auto opened = store.open(service, user); !opened) {
    return failure(with_cause("Could not access secure private-key storage: ", opened.error().message));
  }

  // Keep any earlier key, so that a failed file write can put it back.
  std::optional<std::string> previous;
  if (auto existing = store.get_secret(service, user)) {
    previous = std::move(*existing);
  } else if (!existing.error().missing) {
    return failure(
        with_cause("Could not retrieve the device private key from secure storage: ", existing.error().message));
  }

  if (auto set = store.set_secret(service, user, std::string(private_key_pem)); !set) {
    return failure(with_cause("Could not securely store the device private key: ", set.error().message));
  }

  auto file = write_file_atomically(*folder / device_identity_file_name, text);
  if (file) return {};

  VoidResult rollback;
  if (previous) {
    if (auto restored = store.set_secret(service, user, *previous); !restored) {
      rollback = failure(with_cause("Could not securely store the device private key: ", restored.error().message));
    }
  } else {
    rollback = delete_device_private_key(shell);
  }
  if (!rollback) {
    return failure("Could not store the device identity: " + file.error() +
                   ". The private-key rollback also failed: " + rollback.error());
  }
  return failure(with_cause("Could not store the device identity: ", file.error()));
}

VoidResult remove_device_identity(ShellHandle& shell) {
  auto folder = resolve_app_data_directory(shell);
  if (!folder) return failure(folder.error());

  VoidResult key = delete_device_private_key(shell);

  VoidResult file;
  const std::filesystem::path path = *folder / device_identity_file_name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int error_number = errno;
    file = failure("Could not remove " + path.string() + ": " + os_error_text(error_number));
  }

  if (!key && !file) return failure(key.error() + " Also, " + file.error());
  if (!key) return key;
  return file;
}

}  // namespace quillbay
