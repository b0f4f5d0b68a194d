#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillbay::testing {

// A coturn server on 127.0.0.1, on a free port, taking time-limited
// credentials made from a shared secret (the TURN REST scheme). Stopped by
// process id when destroyed.
class TurnServer {
 public:
  // A certificate and key (PEM files) for a TLS listener of its own as well.
  struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };

  explicit TurnServer(std::optional<Tls> tls = std::nullopt);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  unsigned port() const { return port_; }
  unsigned tls_port() const { return tls_port_; }

  struct Credentials {
    std::string username;
    std::string credential;
  };
  // Credentials valid for `lifetime_seconds` from now (negative: expired),
  // signed with `secret` (by default the server's own).
  Credentials credentials(long lifetime_seconds = 3600, const std::string& secret = "") const;

 private:
  std::filesystem::path directory_;
  std::string secret_ = "quillbay-test-secret";
  unsigned port_ = 0;
  unsigned tls_port_ = 0;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on right now.
unsigned free_port();

}  // namespace quillbay::testing
