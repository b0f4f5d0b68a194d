// The stored records (device identity, settings, platform) against the
// record rules: the same acceptance, values and error texts with a position
// inside the text, and a round trip through their writers, compact and
// pretty.

#include "records/records.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/reference_records.hpp"

namespace quillbay::fuzz {
namespace {

// Builds a new rule on each call; the record rule below keeps its own copy, and the target checks
// a bare platform text against a fresh one.
RulePtr platform() { return one_of("enum Platform", {"windows", "linux", "macos"}); }

const Rule& identity_rule() {
  // A function-local static, so the rule is built on the first run and every later input reuses
  // it.
  static const RulePtr rule =
      record("struct DeviceIdentity", {required("deviceId", string_rule()), required("deviceKeyId", string_rule()),
                                       required("deviceName", string_rule()), required("platform", platform())});
  return *rule;
}

const Rule& settings_rule() {
  static const RulePtr rule = record("struct ApplicationSettings", {optional("receiveDirectory", string_rule())});
  return *rule;
}

json::Ordered canonical(const DeviceIdentity& identity) {
  return {{"deviceId", identity.device_id},
          {"deviceKeyId", identity.device_key_id},
          {"deviceName", identity.device_name},
          {"platform", platform_text(identity.platform)}};
}

json::Ordered canonical(const ApplicationSettings& settings) {
  // An unset directory is written as null rather than left out, so the compared value always holds
  // the key.
  return {{"receiveDirectory",
           settings.receive_directory ? json::Ordered(settings.receive_directory->string()) : json::Ordered(nullptr)}};
}

template <class T>
std::optional<json::Ordered> canonical_of(const Result<T>& read) {
  // A failed read yields no value, so expect_same has only the error text from error_of to
  // compare.
  return read ? std::optional(canonical(*read)) : std::nullopt;
}
template <class T>
std::optional<std::string> error_of(const Result<T>& read) {
  return read ? std::nullopt : std::optional(read.error());
}

}  // namespace

QB_FUZZ_TARGET(text) {
  const auto identity = deserialize_device_identity(text);
  expect_same(text, check_text(text, identity_rule()), canonical_of(identity), error_of(identity), true);
  const auto settings = deserialize_application_settings(text);
  expect_same(text, check_text(text, settings_rule()), canonical_of(settings), error_of(settings), true);
  const auto platform_read = deserialize_platform(text);
  const auto platform_reference = check_text(text, *platform());
  // A platform reads as a bare string, so its value is compared as text: a read of linux becomes
  // the JSON string "linux".
  expect_same(text, platform_reference,
              platform_read ? std::optional(json::Ordered(platform_text(*platform_read))) : std::nullopt,
              error_of(platform_read), true);

  // Every record that was read must survive a write and a re-read in both layouts. Inputs that
  // failed to read skip this step.
  for (const auto layout : {json::Layout::compact, json::Layout::pretty}) {
    if (identity) {
      expect_round_trip(
          text, *identity,
          [layout](std::string& out, const DeviceIdentity& r) { return serialize_device_identity(out, r, layout); },
          deserialize_device_identity);
    }
    if (settings) {
      expect_round_trip(
          text, *settings,
          [layout](std::string& out, const ApplicationSettings& r) {
            // Layout is captured by value, so each pass of the loop writes in that pass's layout.
            return serialize_application_settings(out, r, layout);
          },
          deserialize_application_settings);
    }
  }
}

}  // namespace quillbay::fuzz
