#pragma once

// The records that several modules share, with their JSON forms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/signing_key.hpp"

namespace quillbay {

enum class Platform : std::uint8_t { windows, linux, macos };

// "windows", "linux", "macos".
std::string_view platform_text(Platform platform);

// Appends the platform's JSON string.
void serialize_platform_field(std::string& out, Platform platform);
// Reads a whole JSON text holding one platform string.
Result<Platform> deserialize_platform(std::string_view text);
// The platform rule for record readers: "unknown variant `{}`, expected one
// of `windows`, `linux`, `macos`" for another text.
json::Expected<Platform> read_platform(const json::Value& value);
json::Field platform_field(std::string_view name, Platform& out);

struct DeviceIdentity {
  std::string device_id;
  std::string device_key_id;
  std::string device_name;
  Platform platform = Platform::windows;
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// The identity of the running device with its signing key; built only by the
// identity store and shared as std::shared_ptr<const DeviceCredentials>.
struct DeviceCredentials {
  DeviceIdentity identity;
  Ed25519PrivateKey signing_key;
};

struct ApplicationSettings {
  std::optional<std::filesystem::path> receive_directory;
  friend bool operator==(const ApplicationSettings&, const ApplicationSettings&) = default;
};

struct OnlineDevice {
  std::string device_id;
  std::string name;
  Platform platform = Platform::windows;
  friend bool operator==(const OnlineDevice&, const OnlineDevice&) = default;
};

// Writers append to `out`; on failure `out` is unchanged.
VoidResult serialize_device_identity(std::string& out, const DeviceIdentity& identity, json::Layout layout);
VoidResult serialize_application_settings(std::string& out, const ApplicationSettings& settings,
                                          json::Layout layout = json::Layout::pretty);
VoidResult serialize_online_device(std::string& out, const OnlineDevice& device);

// The same records as ordered JSON values, for embedding in larger messages.
json::Ordered to_json(const DeviceIdentity& identity);
Result<json::Ordered> to_json(const ApplicationSettings& settings);
json::Ordered to_json(const OnlineDevice& device);

// Readers take the whole JSON text of one value; failures carry
// " at line L column C".
Result<DeviceIdentity> deserialize_device_identity(std::string_view text);
Result<ApplicationSettings> deserialize_application_settings(std::string_view text);

// Readers of parsed values, for records nested in other messages.
json::Expected<DeviceIdentity> read_device_identity(const json::Value& value);
json::Expected<ApplicationSettings> read_application_settings(const json::Value& value);
json::Expected<OnlineDevice> read_online_device(const json::Value& value);

}  // namespace quillbay
