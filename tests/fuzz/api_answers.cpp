// The cloud API's answers (the device list, rename, removal and error
// answers, the ICE-server list) against the record rules: the same
// acceptance, values and error texts with a position inside the body, and
// a round trip of the device records through the page forms the commands
// answer with.

#include "device_management/client.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/reference_records.hpp"
#include "ice_servers/client.hpp"

namespace quillbay::fuzz {
namespace {

const RulePtr& text() {
  static const RulePtr rule = string_rule();
  return rule;
}

const RulePtr& device_rule() {
  static const RulePtr rule =
      record("struct ManagedDevice", {required("deviceId", text()), required("name", text()),
                                      required("platform", one_of("enum Platform", {"windows", "linux", "macos"})),
                                      optional("lastSeenAt", u64_rule()), required("current", boolean_rule())});
  return rule;
}

const Rule& list_rule() {
  static const RulePtr rule =
      record("struct ManagedDeviceListResponse", {required("devices", sequence_of(device_rule()))});
  return *rule;
}
const Rule& rename_rule() {
  static const RulePtr rule =
      record("struct RenameDeviceResponse", {required("deviceId", text()), required("name", text())});
  return *rule;
}
const Rule& remove_rule() {
  static const RulePtr rule =
      record("struct RemoveDevicesResponse", {required("revokedDeviceIds", sequence_of(text()))});
  return *rule;
}
const Rule& error_rule() {
  static const RulePtr rule = record("struct DeviceManagementErrorResponse", {required("message", text())});
  return *rule;
}
const Rule& ice_rule() {
  static const RulePtr entry =
      record("struct IceServerEntry", {required("urls", sequence_of(text())), optional_not_null("username", text(), ""),
                                       optional_not_null("credential", text(), "")});
  static const RulePtr rule = record("struct IceServerResponse",
                                     {required("iceServers", sequence_of(entry)), required("expiresAt", u64_rule())});
  return *rule;
}

json::Ordered canonical(const ManagedDevice& d) {
  return {{"deviceId", d.device_id},
          {"name", d.name},
          {"platform", platform_text(d.platform)},
          {"lastSeenAt", d.last_seen_at ? json::Ordered(*d.last_seen_at) : json::Ordered(nullptr)},
          {"current", d.current}};
}
json::Ordered canonical(const ManagedDeviceListResponse& r) {
  json::Ordered devices = json::Ordered::array();
  for (const auto& d : r.devices) devices.push_back(canonical(d));
  return {{"devices", devices}};
}
json::Ordered canonical(const RenameDeviceResponse& r) { return {{"deviceId", r.device_id}, {"name", r.name}}; }
json::Ordered canonical(const RemoveDevicesResponse& r) { return {{"revokedDeviceIds", r.revoked_device_ids}}; }
json::Ordered canonical(const DeviceManagementErrorResponse& r) { return {{"message", r.message}}; }
json::Ordered canonical(const IceServerResponse& r) {
  json::Ordered servers = json::Ordered::array();
  for (const auto& s : r.ice_servers) {
    servers.push_back({{"urls", s.urls}, {"username", s.username}, {"credential", s.credential}});
  }
  return {{"iceServers", servers}, {"expiresAt", r.expires_at}};
}

template <class T>
void expect_read(std::string_view text, const Rule& rule, const Result<T>& read) {
  expect_same(text, check_text(text, rule), read ? std::optional(canonical(*read)) : std::nullopt,
              read ? std::nullopt : std::optional(read.error()), true);
}

}  // namespace

QB_FUZZ_TARGET(body) {
  const auto list = deserialize_managed_device_list_response(body);
  expect_read(body, list_rule(), list);
  const auto renamed = deserialize_rename_device_response(body);
  expect_read(body, rename_rule(), renamed);
  const auto removed = deserialize_remove_devices_response(body);
  expect_read(body, remove_rule(), removed);
  expect_read(body, error_rule(), deserialize_device_management_error_response(body));
  expect_read(body, ice_rule(), deserialize_ice_server_response(body));

  if (list) {
    expect_round_trip(body, list->devices, serialize_managed_device_list, read_managed_device_list);
  }
  if (renamed) {
    expect_round_trip(body, *renamed, serialize_rename_result, deserialize_rename_device_response);
  }
  if (removed) {
    expect_round_trip(body, *removed, serialize_remove_result, deserialize_remove_devices_response);
  }
}

}  // namespace quillbay::fuzz
