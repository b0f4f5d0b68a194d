#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillbay {

// One STUN or TURN server of a connection's configuration.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

}  // namespace quillbay
