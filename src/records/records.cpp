#include "records/records.hpp"

#include <array>

#include "text/utf8.hpp"

namespace quillbay {

namespace {

constexpr std::array<std::string_view, 3> platform_texts = {"windows", "linux", "macos"};

VoidResult append_value(std::string& out, const Result<json::Ordered>& value, json::Layout layout) {
  if (!value) return failure(value.error());
  return json::append(out, *value, layout);
}

}  // namespace

std::string_view platform_text(Platform platform) { return platform_texts[static_cast<std::size_t>(platform)]; }

void serialize_platform_field(std::string& out, Platform platform) {
  json::append_string(out, platform_text(platform));
}

json::Expected<Platform> read_platform(const json::Value& value) {
  const std::string* text = value.string();
  if (!text) return std::unexpected(value.invalid_type("enum Platform"));
  for (std::size_t i = 0; i < platform_texts.size(); ++i) {
    if (*text == platform_texts[i]) return static_cast<Platform>(i);
  }
  return std::unexpected(json::unknown_variant(value, *text, platform_texts));
}

json::Field platform_field(std::string_view name, Platform& out) { return json::value_field(name, out, read_platform); }

Result<Platform> deserialize_platform(std::string_view text) { return json::read_text(text, read_platform); }

json::Ordered to_json(const DeviceIdentity& identity) {
  json::Ordered o = json::Ordered::object();
  o["deviceId"] = identity.device_id;
  o["deviceKeyId"] = identity.device_key_id;
  o["deviceName"] = identity.device_name;
  o["platform"] = platform_text(identity.platform);
  return o;
}

Result<json::Ordered> to_json(const ApplicationSettings& settings) {
  json::Ordered o = json::Ordered::object();
  if (settings.receive_directory) {
    std::string text = settings.receive_directory->string();
    if (!text::is_valid_utf8(text)) return failure("path contains invalid UTF-8 characters");
    o["receiveDirectory"] = std::move(text);
  } else {
    o["receiveDirectory"] = nullptr;
  }
  return o;
}

json::Ordered to_json(const OnlineDevice& device) {
  json::Ordered o = json::Ordered::object();
  o["deviceId"] = device.device_id;
  o["name"] = device.name;
  o["platform"] = platform_text(device.platform);
  return o;
}

VoidResult serialize_device_identity(std::string& out, const DeviceIdentity& identity, json::Layout layout) {
  return json::append(out, to_json(identity), layout);
}

VoidResult serialize_application_settings(std::string& out, const ApplicationSettings& settings, json::Layout layout) {
  return append_value(out, to_json(settings), layout);
}

VoidResult serialize_online_device(std::string& out, const OnlineDevice& device) {
  return json::append(out, to_json(device), json::Layout::compact);
}

json::Expected<DeviceIdentity> read_device_identity(const json::Value& value) {
  DeviceIdentity identity;
  auto r = json::read_struct(
      value, "struct DeviceIdentity",
      {json::field("deviceId", identity.device_id), json::field("deviceKeyId", identity.device_key_id),
       json::field("deviceName", identity.device_name), platform_field("platform", identity.platform)});
  if (!r) return std::unexpected(r.error());
  return identity;
}

json::Expected<ApplicationSettings> read_application_settings(const json::Value& value) {
  std::optional<std::string> directory;
  auto r =
      json::read_struct(value, "struct ApplicationSettings", {json::optional_field("receiveDirectory", directory)});
  if (!r) return std::unexpected(r.error());
  ApplicationSettings settings;
  if (directory) settings.receive_directory = std::filesystem::path(*directory);
  return settings;
}

json::Expected<OnlineDevice> read_online_device(const json::Value& value) {
  OnlineDevice device;
  auto r = json::read_struct(value, "struct OnlineDevice",
                             {json::field("deviceId", device.device_id), json::field("name", device.name),
                              platform_field("platform", device.platform)});
  if (!r) return std::unexpected(r.error());
  return device;
}

Result<DeviceIdentity> deserialize_device_identity(std::string_view text) {
  return json::read_text(text, read_device_identity);
}

Result<ApplicationSettings> deserialize_application_settings(std::string_view text) {
  return json::read_text(text, read_application_settings);
}

}  // namespace quillbay
