// provision: creates a device identity in the current user's profile and
// enrolls its public key with the local cloud's control endpoint on 127.0.0.1.
// For development and manual runs only.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "cloud_control/local_cloud_process.hpp"
#include "identity/manager.hpp"
#include "platform/headless_shell.hpp"
#include "records/records.hpp"
#include "records/signing_key.hpp"

namespace {

using quillbay::failure;
using quillbay::Result;

constexpr const char* usage_text =
    "usage: provision --control-port PORT --name NAME [--account ACCOUNT] [--platform linux|windows|macos]\n";

struct Options {
  std::uint16_t control_port = 0;
  std::string name;
  std::string account = "account-1";
  std::string platform = "linux";
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return failure("missing value for " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "--control-port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
        return failure("--control-port needs a port number");
      }
      options.control_port = static_cast<std::uint16_t>(port);
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--account") {
      options.account = value;
    } else if (flag == "--platform") {
      options.platform = value;
    } else {
      return failure("unknown option " + std::string(flag));
    }
  }
  if (options.control_port == 0 || options.name.empty()) return failure("--control-port and --name are required");
  return options;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "[provision] %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "[provision] %s\n%s", options.error().c_str(), usage_text);
    return 2;
  }
  std::optional<quillbay::Platform> platform;
  for (auto candidate : {quillbay::Platform::windows, quillbay::Platform::linux, quillbay::Platform::macos}) {
    if (quillbay::platform_text(candidate) == options->platform) platform = candidate;
  }
  if (!platform) return fail("--platform must be windows, linux or macos");

  quillbay::HeadlessShellHandle shell;
  auto existing = quillbay::load_device_identity(shell);
  if (!existing) return fail(existing.error());
  if (*existing) {
    return fail("this profile already has device " + (*existing)->identity.device_id + "; nothing was changed");
  }

  auto key = quillbay::Ed25519PrivateKey::generate();
  if (!key) return fail(key.error());
  boost::uuids::random_generator uuid;
  quillbay::DeviceIdentity identity{boost::uuids::to_string(uuid()), boost::uuids::to_string(uuid()), options->name,
                                    *platform};

  // Enrolled first, so that a refused enrollment leaves the profile untouched.
  auto enrollment = quillbay::local_cloud::enrollment(identity, key->public_key(), options->account);
  auto answer = quillbay::local_cloud::control_request(options->control_port, "POST", "/devices", enrollment.dump());
  if (!answer) return fail(answer.error());
  if (answer->status != 201) {
    return fail("the local cloud refused the enrollment (" + std::to_string(answer->status) + "): " + answer->body);
  }

  auto stored = quillbay::store_device_identity(shell, identity, key->to_pkcs8_pem());
  if (!stored) {
    // Take the enrollment back so that no half-made device stays behind.
    auto undone = quillbay::local_cloud::control_request(options->control_port, "POST", "/devices/remove",
                                                         nlohmann::json{{"deviceId", identity.device_id}}.dump());
    if (!undone || undone->status != 200) {
      std::fprintf(stderr, "[provision] could not withdraw the enrollment of %s\n", identity.device_id.c_str());
    }
    return fail(stored.error());
  }
  std::printf("[provision] enrolled device %s (%s) in account %s\n", identity.device_id.c_str(),
              identity.device_name.c_str(), options->account.c_str());
  return 0;
}
