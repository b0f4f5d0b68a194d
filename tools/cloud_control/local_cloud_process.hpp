#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "records/records.hpp"

namespace quillbay::local_cloud {

struct ControlAnswer {
  int status = 0;
  std::string body;
};

// One plain HTTP/1.1 request to the control endpoint on 127.0.0.1:`port`,
// with a JSON body; the answer's status and body. Sending and receiving give
// up after `timeout` each.
Result<ControlAnswer> control_request(std::uint16_t port, std::string_view method, std::string_view path,
                                      const std::string& body = "",
                                      std::chrono::seconds timeout = std::chrono::seconds(10));

// The body of POST /devices, which adds a device to the table.
nlohmann::json enrollment(const DeviceIdentity& identity, const Ed25519PrivateKey::PublicKey& public_key,
                          std::string_view account);

// The local cloud (tools/local-cloud/local_cloud.py) as a child process,
// stopped by its process id (SIGTERM, then SIGKILL) when the object goes away.
// It also exits by itself when this process ends.
class Process {
 public:
  Process() = default;
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the server with `arguments` and waits for its ready line, which
  // gives the ports. A stopped server can be started again.
  VoidResult start(std::vector<std::string> arguments);
  void stop();

  pid_t pid() const { return pid_; }
  // The ports of the last start (0 before the first).
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace quillbay::local_cloud
