// provision: creates a device identity in the current user's profile and
// enrolls its public key with the local cloud's control endpoint on 127.0.0.1.
// For development and manual runs only.

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "identity/manager.hpp"
#include "platform/headless_shell.hpp"
#include "records/records.hpp"
#include "records/signing_key.hpp"

namespace {

using quillbay::failure;
using quillbay::Result;

constexpr const char* kUsage =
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

// One HTTP/1.1 request to the control endpoint on 127.0.0.1; the status and body.
Result<std::pair<int, std::string>> post(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string message = std::string("could not reach the local cloud's control endpoint: ") + std::strerror(errno);
    ::close(fd);
    return failure(message);
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return failure(std::string("could not send the enrollment: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = response.find("\r\n\r\n");
  if (response.size() < 12 || response.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    return failure("the control endpoint gave no HTTP answer");
  }
  return std::pair{std::stoi(response.substr(9, 3)), response.substr(head_end + 4)};
}

std::string base64(const quillbay::Ed25519PrivateKey::PublicKey& key) {
  std::string out(4 * ((key.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), key.data(), static_cast<int>(key.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "[provision] %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "[provision] %s\n%s", options.error().c_str(), kUsage);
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
  quillbay::DeviceIdentity identity{boost::uuids::to_string(uuid()), boost::uuids::to_string(uuid()),
                                    options->name, *platform};

  // Enrolled first, so that a refused enrollment leaves the profile untouched.
  nlohmann::json enrollment = {{"deviceId", identity.device_id},
                               {"deviceKeyId", identity.device_key_id},
                               {"name", identity.device_name},
                               {"platform", std::string(quillbay::platform_text(identity.platform))},
                               {"publicKey", base64(key->public_key())},
                               {"account", options->account}};
  auto answer = post(options->control_port, "/devices", enrollment.dump());
  if (!answer) return fail(answer.error());
  if (answer->first != 201) {
    return fail("the local cloud refused the enrollment (" + std::to_string(answer->first) + "): " + answer->second);
  }

  auto stored = quillbay::store_device_identity(shell, identity, key->to_pkcs8_pem());
  if (!stored) {
    // Take the enrollment back so that no half-made device stays behind.
    auto undone = post(options->control_port, "/devices/remove", nlohmann::json{{"deviceId", identity.device_id}}.dump());
    if (!undone || undone->first != 200) {
      std::fprintf(stderr, "[provision] could not withdraw the enrollment of %s\n", identity.device_id.c_str());
    }
    return fail(stored.error());
  }
  std::printf("[provision] enrolled device %s (%s) in account %s\n", identity.device_id.c_str(),
              identity.device_name.c_str(), options->account.c_str());
  return 0;
}
